#include "model/VersionComparator.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "base/Json.h"
#include "base/Regex.h"
#include "base/Text.h"

namespace tandrel {

namespace {

constexpr std::array<std::string_view, 7> kPrereleaseKeywords = {
    "alpha", "beta", "rc", "preview", "experimental", "dev", "nightly",
};
constexpr std::string_view kUnusableMarketingVersion = "0.0.0";
constexpr std::size_t kPrefixLength = 8;  // "version " and "release-"
constexpr std::int64_t kRemovableLeadingComponentMax = 9;

const Regex& tokenPattern() {
    static const Regex pattern = Regex::fromLiteral(R"(\d+(?:\.\d+)*(?:-[0-9A-Za-z.-]+)?)");
    return pattern;
}

const Regex& buildPattern() {
    static const Regex pattern = Regex::fromLiteral(R"(^\d+(?:\.\d+)*$)");
    return pattern;
}

bool startsWithNumeric(std::string_view text) {
    if (text.empty()) return false;
    // The first code point lies within the first four bytes.
    const std::u32string first = codePoints(text.substr(0, std::min<std::size_t>(4, text.size())));
    return !first.empty() && isUnicodeNumeric(first.front());
}

inline bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// A piece's component: its first run of numeric characters, when that run is a base-10 number
// within the signed 64-bit range.
std::optional<std::int64_t> componentOfPiece(std::string_view piece) {
    const std::u32string characters = codePoints(piece);
    auto runStart = std::find_if(characters.begin(), characters.end(),
                                 [](char32_t c) { return isUnicodeNumeric(c); });
    if (runStart == characters.end()) return std::nullopt;
    auto runEnd = std::find_if(runStart, characters.end(), [](char32_t c) { return !isUnicodeNumeric(c); });
    std::string run;
    for (auto it = runStart; it != runEnd; ++it) {
        if (*it < U'0' || *it > U'9') return std::nullopt;  // other digits do not parse as a number
        run += static_cast<char>(*it);
    }
    return parseInt64(run);
}

// Text order: Unicode scalar values after canonical normalisation.
int compareTexts(std::string_view a, std::string_view b) {
    const auto order = canonicalCompare(a, b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// ASCII texts: byte order is their canonical order.
int compareAsciiTexts(std::string_view a, std::string_view b) {
    const int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// One pair of label pieces: numbers by value and before words, words by `textOrder`.
int compareLabelPieces(std::string_view a, std::string_view b, int (*textOrder)(std::string_view, std::string_view)) {
    const auto left = parseInt64(a);
    const auto right = parseInt64(b);
    if (left && right) return *left < *right ? -1 : (*left > *right ? 1 : 0);
    if (left) return -1;
    if (right) return 1;
    return textOrder(a, b);
}

std::vector<std::string> pieces(std::string_view text) { return splitNonEmpty(text, '.'); }

std::string joinPieces(const std::vector<std::string>& list, std::size_t count) {
    std::string joined;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) joined += '.';
        joined += list[i];
    }
    return joined;
}

// True when the candidate has exactly one piece more than `base` and agrees with it before that.
bool extends(const std::vector<std::string>& candidatePieces, std::string_view base) {
    auto basePieces = pieces(base);
    if (candidatePieces.size() != basePieces.size() + 1) return false;
    for (std::size_t i = 0; i < basePieces.size(); ++i) {
        if (!canonicallyEqual(candidatePieces[i], basePieces[i])) return false;
    }
    return true;
}

// The common form, read without ICU and without allocating: ASCII digits and dots starting with a
// digit, then optionally a hyphen and a label of ASCII letters, digits, dots and hyphens. For
// such a text the token is the text itself, every piece is one run of ASCII digits, and the
// label's canonical order is its byte order, so the general rules reduce to byte work.
struct CommonForm {
    std::string_view base;
    std::string_view label;  // empty when absent
};

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<CommonForm> commonForm(std::string_view text) {
    if (text.empty() || !isAsciiDigit(text.front())) return std::nullopt;
    std::size_t i = 0;
    while (i < text.size() && (isAsciiDigit(text[i]) || text[i] == '.')) ++i;
    CommonForm form{text.substr(0, i), {}};
    if (i == text.size()) return form;
    if (text[i] != '-') return std::nullopt;
    for (std::size_t j = i + 1; j < text.size(); ++j) {
        const char c = text[j];
        if (!isAsciiDigit(c) && !isAsciiLetter(c) && c != '.' && c != '-') return std::nullopt;
    }
    form.label = text.substr(i + 1);
    return form;
}

// Walks the non-empty dot-separated pieces of a text.
class PieceCursor {
public:
    explicit PieceCursor(std::string_view text) : rest_(text) {}

    std::optional<std::string_view> next() {
        while (!rest_.empty()) {
            const auto dot = rest_.find('.');
            const std::string_view piece = rest_.substr(0, dot);
            rest_ = dot == std::string_view::npos ? std::string_view() : rest_.substr(dot + 1);
            if (!piece.empty()) return piece;
        }
        return std::nullopt;
    }

private:
    std::string_view rest_;
};

// Where a token's base ends: its first hyphen (the label follows), or the comma or bracket that
// ends the whole token.
inline bool endsBase(char c) { return c == '-' || c == ',' || c == '('; }

// Reads the components of an ASCII base one at a time, from `text` to the base's end (the first
// hyphen, comma or bracket, or the text's end): the first run of digits of each piece that has
// one (in a common form that is the whole piece); pieces whose run lies beyond the signed 64-bit
// range are skipped, as in the general reading. Once the base is read, `at()` is where it ends.
class ComponentCursor {
public:
    explicit ComponentCursor(std::string_view text, std::size_t from = 0)
        : begin_(text.data()), at_(text.data() + from), end_(text.data() + text.size()) {}

    bool next(std::int64_t& component) {
        constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        const char* c = at_;
        while (c != end_) {
            while (c != end_ && !isAsciiDigit(*c) && *c != '.' && !endsBase(*c)) ++c;
            if (c == end_ || endsBase(*c)) break;
            if (*c == '.') {  // a piece without digits
                ++c;
                continue;
            }
            std::uint64_t value = 0;
            bool inRange = true;
            // Eighteen digits always fit; past them each digit is checked.
            for (int digits = 1; c != end_ && isAsciiDigit(*c); ++c, ++digits) {
                const auto digit = static_cast<std::uint64_t>(*c - '0');
                if (digits > 18 && inRange && value > (kMax - digit) / 10) inRange = false;
                if (inRange) value = value * 10 + digit;
            }
            while (c != end_ && *c != '.' && !endsBase(*c)) ++c;
            if (c != end_ && *c == '.') ++c;
            if (inRange) {
                at_ = c;
                component = static_cast<std::int64_t>(value);
                return true;
            }
        }
        at_ = c;
        return false;
    }

    std::size_t at() const { return static_cast<std::size_t>(at_ - begin_); }

private:
    const char* begin_;
    const char* at_;
    const char* end_;
};

int compareCommonBases(std::string_view a, std::string_view b) {
    ComponentCursor left(a);
    ComponentCursor right(b);
    while (true) {
        std::int64_t l = 0;
        std::int64_t r = 0;
        const bool x = left.next(l);
        const bool y = right.next(r);
        if (!x && !y) return 0;
        if (l < r) return -1;
        if (l > r) return 1;
    }
}

// The label rule for ASCII labels: all digits, or at least seven hexadecimal digits of which
// at least 30% are decimal.
bool isAsciiNonPrereleaseLabel(std::string_view label) {
    if (label.empty()) return false;
    if (std::all_of(label.begin(), label.end(), isAsciiDigit)) return true;
    if (label.size() < 7) return false;
    std::size_t numeric = 0;
    for (char c : label) {
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (!isAsciiDigit(lower) && !(lower >= 'a' && lower <= 'f')) return false;
        if (isAsciiDigit(c)) ++numeric;
    }
    return static_cast<double>(numeric) / static_cast<double>(label.size()) >= 0.3;
}

int compareAsciiLabels(std::string_view a, std::string_view b) {
    PieceCursor left(a);
    PieceCursor right(b);
    while (true) {
        const auto x = left.next();
        const auto y = right.next();
        if (!x && !y) return 0;
        if (!x) return -1;
        if (!y) return 1;
        if (const int order = compareLabelPieces(*x, *y, compareAsciiTexts); order != 0) return order;
    }
}


bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimAsciiSpace(std::string_view text) {
    while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
    return text;
}

bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view lowerPrefix) {
    if (text.size() < lowerPrefix.size()) return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
        const char c = text[i];
        if (((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c) != lowerPrefix[i]) return false;
    }
    return true;
}

bool isTokenLabelCharacter(char c) { return isAsciiDigit(c) || isAsciiLetter(c) || c == '.' || c == '-'; }

// The version token of an ASCII text, as `extractVersionToken` finds it; on ASCII every step of
// it keeps a piece of the text, so the token is a view into it. White space is the ASCII part of
// Unicode's, every character is one grapheme (the prefixes hold no line break), the only numeric
// characters are the digits, and the token pattern is matched by hand.
// `comma` and `paren` are where the text's first "," and first "(" stand (npos: nowhere); the
// prefixes and spaces taken off the front hold neither.
std::string_view asciiVersionToken(std::string_view text, std::size_t comma, std::size_t paren) {
    std::string_view token = trimAsciiSpace(text);
    if (token.empty()) return token;
    if (startsWithIgnoringAsciiCase(token, "version ") || startsWithIgnoringAsciiCase(token, "release-")) {
        token = trimAsciiSpace(token.substr(kPrefixLength));
    }
    if (token.size() >= 2 && token[0] == 'v' && isAsciiDigit(token[1])) token.remove_prefix(1);
    const auto offset = static_cast<std::size_t>(token.data() - text.data());
    if (comma != std::string_view::npos && comma >= offset) token = token.substr(0, comma - offset);
    if (paren != std::string_view::npos && paren >= offset && paren - offset < token.size()) {
        token = trimAsciiSpace(token.substr(0, paren - offset));
    }
    if (!token.empty() && isAsciiDigit(token.front())) return token;

    // \d+(?:\.\d+)*(?:-[0-9A-Za-z.-]+)?, its first match.
    const auto begin = std::find_if(token.begin(), token.end(), isAsciiDigit);
    if (begin == token.end()) return token;
    std::size_t end = static_cast<std::size_t>(begin - token.begin());
    const std::size_t start = end;
    auto skipDigits = [&] {
        while (end < token.size() && isAsciiDigit(token[end])) ++end;
    };
    skipDigits();
    while (end + 1 < token.size() && token[end] == '.' && isAsciiDigit(token[end + 1])) {
        ++end;
        skipDigits();
    }
    if (end + 1 < token.size() && token[end] == '-' && isTokenLabelCharacter(token[end + 1])) {
        ++end;
        while (end < token.size() && isTokenLabelCharacter(token[end])) ++end;
    }
    return token.substr(start, end - start);
}

// The general reading of an ASCII text without ICU or allocation: its token's base (components
// are each piece's first run of digits) and label. Absent for a text with any other byte.
std::optional<CommonForm> asciiReading(std::string_view text) {
    if (auto form = commonForm(text)) return form;
    std::size_t comma = std::string_view::npos;
    std::size_t paren = std::string_view::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        if (c == ',' && comma == std::string_view::npos) comma = i;
        if (c == '(' && paren == std::string_view::npos) paren = i;
    }
    std::string_view token = asciiVersionToken(text, comma, paren);
    const auto start = token.find_first_not_of('-');
    if (start == std::string_view::npos) return CommonForm{};
    token.remove_prefix(start);
    CommonForm form{token, {}};
    if (const auto hyphen = token.find('-'); hyphen != std::string_view::npos) {
        form.base = token.substr(0, hyphen);
        form.label = token.substr(hyphen + 1);
    }
    return form;
}

// The label rule between two readings whose bases are equal.
int compareReadingLabels(std::string_view left, std::string_view right) {
    const bool leftLabel = !left.empty();
    const bool rightLabel = !right.empty();
    if (!leftLabel && !rightLabel) return 0;
    if (leftLabel && !rightLabel) return isAsciiNonPrereleaseLabel(left) ? 0 : -1;
    if (!leftLabel && rightLabel) return isAsciiNonPrereleaseLabel(right) ? 0 : 1;
    return compareAsciiLabels(left, right);
}

// The general comparison over two readings made without ICU.
int compareReadings(const CommonForm& left, const CommonForm& right) {
    if (int order = compareCommonBases(left.base, right.base); order != 0) return order;
    return compareReadingLabels(left.label, right.label);
}

// Whether every byte is ASCII, eight bytes at a time.
bool isAsciiText(std::string_view text) {
    const char* at = text.data();
    const char* const end = at + text.size();
    std::uint64_t bits = 0;
    for (; end - at >= 8; at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, at, sizeof word);
        bits |= word;
    }
    for (; at != end; ++at) bits |= static_cast<unsigned char>(*at);
    return (bits & 0x8080808080808080ULL) == 0;
}

// Where the token of an ASCII text starts when it starts with a digit once the spaces, a "version "
// or "release-" prefix and a "v" are taken off its front, as `asciiVersionToken` takes them (the
// form of nearly every text the sources write); none for any other text.
std::optional<std::size_t> digitTokenStart(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isAsciiSpace(text[i])) ++i;
    if (i < text.size() && !isAsciiDigit(text[i])) {
        const std::string_view rest = text.substr(i);
        if (startsWithIgnoringAsciiCase(rest, "version ") || startsWithIgnoringAsciiCase(rest, "release-")) {
            i += kPrefixLength;
            while (i < text.size() && isAsciiSpace(text[i])) ++i;
        }
        if (i + 1 < text.size() && text[i] == 'v' && isAsciiDigit(text[i + 1])) ++i;
    }
    if (i == text.size() || !isAsciiDigit(text[i])) return std::nullopt;
    return i;
}

// The label of a token that starts with a digit, given where its base ended: after the hyphen,
// up to the token's end (the first comma, or the first bracket with the spaces before it, or the
// text's end without its trailing spaces); empty when the base ended otherwise.
std::string_view labelAfterBase(std::string_view text, std::size_t baseEnd) {
    if (baseEnd == text.size() || text[baseEnd] != '-') return {};
    const std::size_t from = baseEnd + 1;
    std::size_t to = from;
    while (to < text.size() && text[to] != ',' && text[to] != '(') ++to;
    std::string_view label = text.substr(from, to - from);
    if (to == text.size() || text[to] == '(') {
        while (!label.empty() && isAsciiSpace(label.back())) label.remove_suffix(1);
    }
    return label;
}

// The comparison of two ASCII texts in one pass, token by token: the components of both bases are
// read side by side and the first difference answers; the labels are found only when the bases are
// equal. Answers as `compareReadings` over the two ASCII readings, which texts whose token does not
// start with a digit still take.
int compareAsciiVersions(std::string_view a, std::string_view b) {
    const auto leftStart = digitTokenStart(a);
    const auto rightStart = leftStart ? digitTokenStart(b) : std::nullopt;
    if (!leftStart || !rightStart) return compareReadings(*asciiReading(a), *asciiReading(b));
    ComponentCursor left(a, *leftStart);
    ComponentCursor right(b, *rightStart);
    while (true) {
        std::int64_t l = 0;
        std::int64_t r = 0;
        const bool x = left.next(l);
        const bool y = right.next(r);
        if (!x && !y) break;
        if (l != r) return l < r ? -1 : 1;
    }
    return compareReadingLabels(labelAfterBase(a, left.at()), labelAfterBase(b, right.at()));
}

}  // namespace

namespace {

// The full reading, for every form of text.
ParsedVersion readComponents(std::string_view text) {
    ParsedVersion parsed;
    std::string token = VersionComparator::extractVersionToken(text);
    std::string_view rest = token;
    auto start = rest.find_first_not_of('-');
    if (start == std::string_view::npos) return parsed;
    rest.remove_prefix(start);

    std::string_view base = rest;
    if (auto hyphen = rest.find('-'); hyphen != std::string_view::npos) {
        base = rest.substr(0, hyphen);
        std::string_view label = rest.substr(hyphen + 1);
        if (!label.empty()) parsed.label = std::string(label);
    }

    for (const auto& piece : pieces(base)) {
        if (auto component = componentOfPiece(piece)) parsed.components.push_back(*component);
    }
    return parsed;
}

}  // namespace

namespace VersionComparator {

std::string extractVersionToken(std::string_view text) {
    std::string token = trimWhitespace(text);
    if (token.empty()) return token;

    std::string lower = toLower(token);
    if (lower.starts_with("version ") || lower.starts_with("release-")) {
        token = trimWhitespace(std::string_view(token).substr(graphemePrefix(token, kPrefixLength).size()));
    }

    if (token.size() >= 2 && token[0] == 'v' && graphemePrefix(token, 1) == "v" &&
        startsWithNumeric(std::string_view(token).substr(1))) {
        token.erase(0, 1);
    }

    if (auto comma = token.find(','); comma != std::string::npos) token.resize(comma);
    if (auto paren = token.find('('); paren != std::string::npos) {
        token = trimWhitespace(std::string_view(token).substr(0, paren));
    }

    if (startsWithNumeric(token)) return token;
    if (auto match = tokenPattern().firstMatch(token)) return token.substr(match->begin, match->end - match->begin);
    return token;
}

ParsedVersion parseComponents(std::string_view text) {
    if (const auto form = asciiReading(text)) {
        ParsedVersion parsed;
        ComponentCursor cursor(form->base);
        for (std::int64_t component = 0; cursor.next(component);) parsed.components.push_back(component);
        if (!form->label.empty()) parsed.label = std::string(form->label);
        return parsed;
    }
    return readComponents(text);
}

int compareComponents(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
    const std::size_t count = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t left = i < a.size() ? a[i] : 0;
        const std::int64_t right = i < b.size() ? b[i] : 0;
        if (left < right) return -1;
        if (left > right) return 1;
    }
    return 0;
}

bool isNonPrereleaseLabel(std::string_view label) {
    if (label.empty()) return false;
    if (isUnicodeNumeric(label)) return true;
    if (graphemeCount(label) < 7) return false;
    // Beyond this point every character is an ASCII hexadecimal digit, so bytes are characters.
    std::size_t numeric = 0;
    for (char c : label) {
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        const bool isHex = isAsciiDigit(lower) || (lower >= 'a' && lower <= 'f');
        if (!isHex) return false;
        if (isAsciiDigit(c)) ++numeric;
    }
    return static_cast<double>(numeric) / static_cast<double>(label.size()) >= 0.3;
}

int compareLabels(std::string_view a, std::string_view b) {
    const auto left = pieces(a);
    const auto right = pieces(b);
    const std::size_t count = std::max(left.size(), right.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (i >= left.size()) return -1;
        if (i >= right.size()) return 1;
        if (const int order = compareLabelPieces(left[i], right[i], compareTexts); order != 0) return order;
    }
    return 0;
}

std::optional<int> compareCommonForms(std::string_view a, std::string_view b) {
    const auto left = commonForm(a);
    if (!left) return std::nullopt;
    const auto right = commonForm(b);
    if (!right) return std::nullopt;
    return compareReadings(*left, *right);
}

std::optional<int> compareAsciiForms(std::string_view a, std::string_view b) {
    const auto left = asciiReading(a);
    if (!left) return std::nullopt;
    const auto right = asciiReading(b);
    if (!right) return std::nullopt;
    return compareReadings(*left, *right);
}

int compare(std::string_view a, std::string_view b) {
    if (isAsciiText(a) && isAsciiText(b)) return compareAsciiVersions(a, b);
    return compareGeneral(a, b);
}

int compareGeneral(std::string_view a, std::string_view b) {
    const auto left = readComponents(a);
    const auto right = readComponents(b);
    if (int order = compareComponents(left.components, right.components); order != 0) return order;
    if (!left.label && !right.label) return 0;
    if (left.label && !right.label) return isNonPrereleaseLabel(*left.label) ? 0 : -1;
    if (!left.label && right.label) return isNonPrereleaseLabel(*right.label) ? 0 : 1;
    return compareLabels(*left.label, *right.label);
}

std::optional<int> compareNumericBuilds(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a) return std::nullopt;
    const std::string left = trimWhitespace(*a);
    if (left.empty() || !b) return std::nullopt;
    const std::string right = trimWhitespace(*b);
    if (right.empty()) return std::nullopt;
    if (canonicallyEqual(left, right)) return 0;
    if (!buildPattern().find(left) || !buildPattern().find(right)) return std::nullopt;
    return compare(left, right);
}

bool hasScaleMismatch(std::string_view a, std::string_view b) {
    const auto left = parseComponents(a).components;
    const auto right = parseComponents(b).components;
    if (left.empty() || right.empty()) return false;
    const std::int64_t x = left.front();
    const std::int64_t y = right.front();
    if (x < 1 || y < 1) return false;
    const std::int64_t larger = std::max(x, y);
    const std::int64_t smaller = std::min(x, y);
    return static_cast<double>(larger) / static_cast<double>(smaller) > 5.0 && larger > 10;
}

bool isPrerelease(std::string_view text) {
    const std::string token = extractVersionToken(text);
    const auto label = parseComponents(token).label;
    if (label && !trimWhitespace(*label).empty() && !isNonPrereleaseLabel(*label)) return true;

    const std::string lower = toLower(token);
    const std::string_view view = lower;
    for (std::string_view keyword : kPrereleaseKeywords) {
        const std::string keywordText(keyword);
        if (view.find("-" + keywordText) != std::string_view::npos ||
            view.find("." + keywordText) != std::string_view::npos || view.ends_with(keyword) ||
            view.find(keywordText + "-") != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

int compareIgnoringLeadingComponent(std::string_view a, std::string_view b) {
    const auto ca = parseComponents(a).components;
    const auto cb = parseComponents(b).components;

    if (ca.size() < cb.size() && !ca.empty() && cb.front() <= kRemovableLeadingComponentMax) {
        const std::vector<std::int64_t> rest(cb.begin() + 1, cb.end());
        if (rest == ca) return 0;
        if (int order = compareComponents(ca, rest); order != 0) return order;
    }
    if (cb.size() >= ca.size()) return compare(a, b);

    if (ca.front() > kRemovableLeadingComponentMax || cb.empty()) return compare(a, b);
    const std::vector<std::int64_t> rest(ca.begin() + 1, ca.end());
    if (rest == cb) return 0;
    if (int order = compareComponents(rest, cb); order != 0) return order;
    return compare(a, b);
}

}  // namespace VersionComparator

std::string alignHomebrewCandidateVersion(std::string_view candidate, std::string_view installed,
                                          const std::optional<std::string>& installedBuild, bool learned) {
    const auto candidatePieces = pieces(candidate);
    const std::string trimmedInstalled = trimWhitespace(installed);

    if (learned) {
        std::string base = trimmedInstalled;
        if (auto paren = base.find('('); paren != std::string::npos) base = trimWhitespace(base.substr(0, paren));
        if (extends(candidatePieces, base)) return joinPieces(candidatePieces, candidatePieces.size() - 1);
    }

    if (installedBuild && !installedBuild->empty()) {
        if (extends(candidatePieces, trimmedInstalled) && canonicallyEqual(candidatePieces.back(), *installedBuild)) {
            const auto installedPieces = pieces(trimmedInstalled);
            return joinPieces(installedPieces, installedPieces.size());
        }
    }

    const auto open = trimmedInstalled.find('(');
    const auto close = trimmedInstalled.find(')');
    if (open != std::string::npos && close != std::string::npos && close > open) {
        const std::string inner = trimWhitespace(std::string_view(trimmedInstalled).substr(open + 1, close - open - 1));
        if (!inner.empty()) {
            const std::string outer = trimWhitespace(std::string_view(trimmedInstalled).substr(0, open));
            if (extends(candidatePieces, outer) && canonicallyEqual(candidatePieces.back(), inner)) {
                return joinPieces(candidatePieces, candidatePieces.size() - 1);
            }
        }
    }

    return std::string(candidate);
}

VersionInfo::VersionInfo(std::string_view marketing, const std::optional<std::string>& build) {
    marketingVersion = trimWhitespace(marketing);
    if (build) buildVersion = trimWhitespace(*build);

    // Each text is parsed once; the displayed one keeps its components.
    std::vector<std::int64_t> marketingComponents;
    if (!marketingVersion.empty() && marketingVersion != kUnusableMarketingVersion)
        marketingComponents = VersionComparator::parseComponents(marketingVersion).components;
    std::vector<std::int64_t> buildComponents;
    if (buildVersion && !buildVersion->empty())
        buildComponents = VersionComparator::parseComponents(*buildVersion).components;
    const bool marketingUsable = !marketingComponents.empty();
    const bool buildUsable = !buildComponents.empty();

    if (buildUsable && !marketingUsable) {
        displayVersion = *buildVersion;
        normalizedComponents = std::move(buildComponents);
    } else if (marketingVersion.empty()) {
        displayVersion = kUnusableMarketingVersion;
        normalizedComponents = VersionComparator::parseComponents(displayVersion).components;
    } else {
        displayVersion = marketingVersion;
        normalizedComponents = marketingUsable ? std::move(marketingComponents)
                                               : VersionComparator::parseComponents(displayVersion).components;
    }
    comparisonBase = displayVersion;
}

void VersionInfo::toJson(JsonWriter& writer) const {
    writer.set("marketingVersion", marketingVersion)
        .set("buildVersion", buildVersion)
        .set("displayVersion", displayVersion)
        .set("normalizedComponents", normalizedComponents)
        .set("comparisonBase", comparisonBase);
}

std::expected<VersionInfo, JsonError> VersionInfo::fromJson(const JsonReader& reader) {
    auto marketing = reader.required<std::string>("marketingVersion");
    if (!marketing) return std::unexpected(marketing.error());
    auto build = reader.optional<std::string>("buildVersion");
    if (!build) return std::unexpected(build.error());
    auto display = reader.required<std::string>("displayVersion");
    if (!display) return std::unexpected(display.error());
    auto components = reader.required<std::vector<std::int64_t>>("normalizedComponents");
    if (!components) return std::unexpected(components.error());
    auto base = reader.required<std::string>("comparisonBase");
    if (!base) return std::unexpected(base.error());

    VersionInfo info;
    info.marketingVersion = std::move(*marketing);
    info.buildVersion = std::move(*build);
    info.displayVersion = std::move(*display);
    info.normalizedComponents = std::move(*components);
    info.comparisonBase = std::move(*base);
    return info;
}

}  // namespace tandrel
