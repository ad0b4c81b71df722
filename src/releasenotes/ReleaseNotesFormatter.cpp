/*
 * Turns raw release notes (JSON release documents, HTML or Markdown) into readable text or display
 * blocks, and cuts a changelog down to chosen versions. displayText tries JSON first, then HTML if
 * a tag seems present, else takes the text as it is; the result is split by displayBlocks and put
 * together again by renderBlocks. Notes found in JSON pass through normalizeMarkdown, whose
 * headings end in a colon because displayBlocks recognises headings by it. The section functions
 * are a separate path that works line by line on version headings. Calls share no state apart from
 * patterns compiled once.
 */
#include "releasenotes/ReleaseNotesFormatter.h"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "base/Json.h"
#include "base/Regex.h"
#include "base/Text.h"
#include "base/Utf8.h"
#include "model/VersionComparator.h"

namespace tandrel {

namespace {

using nlohmann::json;

// Must list the same characters as the byte tests in lineBreakEndsAt; if one knew a break that the
// other did not, line starts and line ends would disagree.
bool isLineBreak(char32_t c) {
    return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Trims white space at both ends but keeps line-break characters.
std::string trimSpacesOnly(std::string_view text) {
    // The decoding macros give a negative value for malformed UTF-8, so a bad byte counts as text:
    // it stops the trimming and is kept.
    auto isSpace = [](UChar32 c) { return c >= 0 && isUnicodeWhiteSpace(static_cast<char32_t>(c)) && !isLineBreak(static_cast<char32_t>(c)); };
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        // begin moves on only after this test, so the first character that is not trimmed stays in
        // the result.
        if (!isSpace(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    // Stops at begin, so a text of nothing but spaces gives an empty string and the length below
    // cannot go negative.
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, 0, previous, c);
        if (!isSpace(c)) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

// The search goes on behind the inserted text, so a replacement is not searched again even if it
// contains the searched text. The searched text must not be empty: it would match at each position
// and the loop would not end.
std::string replaceText(std::string text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

// Empty lines are kept, so joining the result with "\n" gives the text back: "a\n\nb" gives "a",
// "" and "b". An empty text gives one empty line.
std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find('\n', start);
        if (at == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            return lines;
        }
        lines.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// The lines of a text (split at "\n") one by one, without copying them:
//     LineReader lines(text);
//     for (std::string_view line; lines.next(line);) ...
class LineReader {
public:
    // Holds only a view, as do the lines it hands out, so the text must outlive both the reader
    // and those lines.
    explicit LineReader(std::string_view text) : text_(text) {}
    bool next(std::string_view& line) {
        if (done_) return false;
        const std::size_t at = text_.find('\n', start_);
        // The last line is the one with no break after it. It is still handed out now, and the
        // next call returns false.
        done_ = at == std::string_view::npos;
        line = text_.substr(start_, done_ ? std::string_view::npos : at - start_);
        start_ = done_ ? text_.size() : at + 1;
        return true;
    }

private:
    std::string_view text_;
    std::size_t start_ = 0;
    // start_ alone cannot tell the end: after the first line of "a\n" it already equals the size,
    // yet one empty line is still to come.
    bool done_ = false;
};

std::string joinWith(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += separator;
        out += pieces[i];
    }
    return out;
}

// "\r\n" and "\r" as "\n".
std::string normalizeLineBreaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
            continue;
        }
        out += '\n';
        // Skips the second half of a "\r\n" pair, so the pair gives one break while "\r\r\n" gives
        // two.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return out;
}

// ---- Multi-line patterns "(?m)^\s*X...\s*$" read in one pass ----
// As the pattern engine reads them: a match is tried at the start of the text and after a line
// break ("\r\n" counting as one), but not at the end of the text; "$" holds at the end and before a line break, but not between
// "\r" and "\n"; "\s" is Unicode white space, line breaks included, so "^\s*" and "\s*$" run
// across blank lines.

constexpr std::size_t kNone = std::string_view::npos;

// True when the character that ends at byte `at` is a line break.
bool lineBreakEndsAt(std::string_view text, std::size_t at) {
    if (at == 0) return false;
    // Reads the byte that lies `back` places before `at`. The cast matters where char is signed,
    // since 0xC2 would otherwise compare as a negative number.
    const auto byte = [&](std::size_t back) { return static_cast<unsigned char>(text[at - back]); };
    if (byte(1) >= 0x0A && byte(1) <= 0x0D) return true;
    if (at >= 2 && byte(2) == 0xC2 && byte(1) == 0x85) return true;
    return at >= 3 && byte(3) == 0xE2 && byte(2) == 0x80 && (byte(1) == 0xA8 || byte(1) == 0xA9);
}

// Position 0 is a line start even in an empty text, while the end of a non-empty text is not one.
// The place between "\r" and "\n" is refused, so the pair starts one line and not two.
bool isLineStartAt(std::string_view text, std::size_t at) {
    if (at == 0) return true;
    return at < text.size() && lineBreakEndsAt(text, at) && !(text[at - 1] == '\r' && text[at] == '\n');
}

// In "a\r\nb" position 1 is a line end and position 2 is not, as the break has already begun
// there.
bool isLineEndAt(std::string_view text, std::size_t at) {
    if (at >= text.size()) return true;
    std::size_t next = at;
    if (!isLineBreak(nextCodePointAt(text, next))) return false;
    return !(text[at] == '\n' && at > 0 && text[at - 1] == '\r');
}

// Where "\s*$" read from `at` ends: the last line end in the white space there, or nothing.
std::optional<std::size_t> whiteSpaceToLineEnd(std::string_view text, std::size_t at) {
    // Keeps the furthest line end seen, as a greedy "\s*" that backs off to the last "$" would. In
    // "***  \n\n  x", read from byte 3, line ends are found at 5 and 6, and "x" stops the walk, so
    // the result is 6. With text directly after the spaces there is no line end and the result is
    // empty.
    std::optional<std::size_t> end;
    for (;;) {
        if (isLineEndAt(text, at)) end = at;
        if (at >= text.size()) return end;
        std::size_t next = at;
        if (!isUnicodeWhiteSpace(nextCodePointAt(text, next))) return end;
        at = next;
    }
}

// The first line start after `at`, or kNone.
std::size_t nextLineStart(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        std::size_t next = at;
        // After the "\r" of "\r\n" the line-start test fails, so the walk goes on and reports the
        // place behind the "\n".
        if (isLineBreak(nextCodePointAt(text, next)) && isLineStartAt(text, next)) return next;
        if (next >= text.size()) return kNone;
        at = next;
    }
    return kNone;
}

// What a matcher hands back to replacingLineMatches: the first byte behind the match, where
// copying resumes, and the text to put in its place. The start of the match is already known to
// the caller.
struct LineMatch {
    std::size_t end;
    std::string replacement;
};

// Replaces every match of a pattern "(?m)^\s*X..." in one pass. `rest(at)` reads X and what follows
// it from `at`, the first byte after the white space at a line start (never white space), and
// gives the end of the match and its replacement, or nothing. A line start where X does not
// match settles the later line starts inside the same white space (they reach the same X).
template <class Rest>
std::string replacingLineMatches(std::string_view text, Rest&& rest) {
    std::string out;
    std::size_t kept = 0;
    // Position 0 is let through even for an empty text, as the pattern may be tried there; later
    // starts must lie inside the text.
    for (std::size_t start = 0; start != kNone && (start == 0 || start < text.size());) {
        const std::size_t first = skipWhiteSpace(text, start);
        std::optional<LineMatch> match;
        // Not called when only white space is left, so a matcher may read text[at] without a check
        // of its own.
        if (first < text.size()) match = rest(first);
        if (!match) {
            // Searching from the first byte that is not white space, instead of from the line
            // start, passes over the blank lines in between and keeps the scan to one pass.
            start = nextLineStart(text, first);
            continue;
        }
        // Copies up to the line start and not up to the matched mark, because the leading white
        // space, blank lines included, belongs to the match and goes with it.
        out.append(text, kept, start - kept).append(match->replacement);
        kept = match->end;
        // A match can end exactly at a line start, for example behind a removed bullet line, and
        // the next match may begin there. A matcher must therefore end past the position it was
        // given, or the loop would stand still.
        start = isLineStartAt(text, kept) ? kept : nextLineStart(text, kept);
    }
    return out.append(text, kept);
}

// What replacing "(?m)^\s*(\*{3,}|-{3,})\s*$" with "\n" gives.
std::string replacingRules(std::string_view text) {
    return replacingLineMatches(text, [&](std::size_t at) -> std::optional<LineMatch> {
        const char mark = text[at];
        if (mark != '*' && mark != '-') return std::nullopt;
        // A run that reaches the end of the text gives npos, which the minimum turns into the
        // text's size. The run holds one kind of mark, so "*-*" counts as one and is no rule.
        const std::size_t run = std::min(text.find_first_not_of(mark, at), text.size());
        if (run - at < 3) return std::nullopt;
        const auto end = whiteSpaceToLineEnd(text, run);
        // Text behind the marks leaves no line end to reach, so "--- x" stays as it is.
        if (!end) return std::nullopt;
        return LineMatch{*end, "\n"};
    });
}

// What replacing "(?m)^\s*#{1,6}\s+(.+?)\s*$" with "$1:" gives.
std::string replacingHeadings(std::string_view text) {
    return replacingLineMatches(text, [&](std::size_t at) -> std::optional<LineMatch> {
        const std::size_t hashes = std::min(text.find_first_not_of('#', at), text.size()) - at;
        // Seven or more hashes are no heading: after six of them the pattern needs white space and
        // finds another hash.
        if (hashes == 0 || hashes > 6) return std::nullopt;
        const std::size_t afterHashes = at + hashes;
        // This white space may include line breaks, so "##" alone on a line takes its title from
        // the next line with text: "##\nFixes" becomes "Fixes:".
        const std::size_t textStart = skipWhiteSpace(text, afterHashes);
        if (textStart == afterHashes) return std::nullopt;
        if (textStart < text.size()) {
            // The title runs to its line's last character that is not white space.
            std::size_t textEnd = textStart;
            // textEnd moves only behind characters that are not white space, so trailing spaces
            // stay out of the title. In "## Fixes  \nText" the title is bytes 3 to 8 and the match
            // ends at 10, which gives "Fixes:\nText".
            for (std::size_t i = textStart; i < text.size();) {
                const char32_t c = nextCodePointAt(text, i);
                if (isLineBreak(c)) break;
                if (!isUnicodeWhiteSpace(c)) textEnd = i;
            }
            // Can be dereferenced unchecked: behind textEnd there is only white space up to a
            // break or the end of the text, so a line end exists.
            return LineMatch{*whiteSpaceToLineEnd(text, textEnd),
                             std::string(text.substr(textStart, textEnd - textStart)) + ":"};
        }
        // White space to the end of the text: "\s+" gives back its last character that is not
        // a line break (keeping at least one), and that character is the title.
        std::optional<std::pair<std::size_t, std::size_t>> title;
        // The first white-space character is stepped over because "\s+" must keep at least one. A
        // hash and two spaces at the end of the text therefore give the title " ", while a hash
        // and one space give no match.
        std::size_t i = afterHashes;
        nextCodePointAt(text, i);
        while (i < text.size()) {
            const std::size_t from = i;
            if (!isLineBreak(nextCodePointAt(text, i))) title = std::pair{from, i};
        }
        if (!title) return std::nullopt;
        return LineMatch{text.size(), std::string(text.substr(title->first, title->second - title->first)) + ":"};
    });
}

// What replacing "(?m)^\s*•\s*$\n?" with nothing gives: bullets left without text.
std::string removingBareBullets(std::string_view text) {
    return replacingLineMatches(text, [&](std::size_t at) -> std::optional<LineMatch> {
        constexpr std::string_view bullet = "•";
        if (text.substr(at, bullet.size()) != bullet) return std::nullopt;
        const auto end = whiteSpaceToLineEnd(text, at + bullet.size());
        if (!end) return std::nullopt;
        // Takes the break behind the bullet too, so the line vanishes instead of turning blank:
        // "a\n•\nb" becomes "a\nb".
        return LineMatch{*end + (*end < text.size() && text[*end] == '\n' ? 1 : 0), ""};
    });
}

// What replacing "\[([^\]]+)\]\((https?://[^)]+)\)" with "$1 ($2)" gives.
std::string replacingMarkdownLinks(std::string_view text) {
    std::string out;
    std::size_t kept = 0;
    // Known beforehand so that an address with no ")" after it is turned down at once, without a
    // search to the end of the text for each "[".
    const std::size_t lastParenthesis = text.rfind(')');
    for (std::size_t open = text.find('['); open != kNone;) {
        const std::size_t close = text.find(']', open + 1);
        if (close == kNone) break;
        const std::size_t address = close + 2;
        // The label must not be empty. The test for "(" also guards the reads at `address` below:
        // without that character `address` could lie past the end, where substr throws.
        if (close > open + 1 && text.substr(close + 1, 1) == "(") {
            const std::size_t scheme = text.substr(address, 8) == "https://" ? 8
                                       : text.substr(address, 7) == "http://" ? 7
                                                                              : 0;
            // An address needs at least one character between the scheme and the ")". If the last
            // ")" of the text stands directly behind the scheme or before it, no link can end
            // here.
            const std::size_t end = scheme == 0 || lastParenthesis == kNone || address + scheme >= lastParenthesis
                                        ? kNone
                                        : text.find(')', address + scheme);
            // Still needed when a later ")" exists: a ")" directly behind the scheme is then found
            // first, and the empty address is refused.
            if (end != kNone && end > address + scheme) {
                out.append(text, kept, open - kept)
                    .append(text.substr(open + 1, close - open - 1))
                    .append(" (")
                    .append(text.substr(address, end - address))
                    .append(")");
                kept = end + 1;
                open = text.find('[', kept);
                continue;
            }
        }
        // No link starts here, nor at a "[" before the "]": each would reach the same "]".
        open = text.find('[', close + 1);
    }
    return out.append(text, kept);
}

// What replacing "[ \t]+\n" with "\n" gives.
std::string removingSpacesBeforeBreaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Spaces and tabs already copied are taken back once a break follows. Those at the very
        // end of the text stay, as no break comes after them.
        if (c == '\n')
            while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
        out += c;
    }
    return out;
}

// A decimal integer written in any Unicode decimal digits; absent beyond 64 bits.
std::optional<std::int64_t> parseUnicodeDecimal(std::string_view digits) {
    const std::u32string points = codePoints(digits);
    if (points.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (const char32_t c : points) {
        // Gives -1 for a character that is not a decimal digit, and one such character makes the
        // whole text no number.
        const int digit = u_charDigitValue(static_cast<UChar32>(c));
        if (digit < 0 || digit > 9) return std::nullopt;
        // Tests before multiplying, since signed overflow is undefined. With value
        // 922337203685477580 a next digit 7 still passes and gives INT64_MAX, while 8 is refused.
        if (value > (INT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The loop is left at its first piece; a text without pieces gives nothing.
std::optional<std::string> firstPieceAtDot(std::string_view text) {
    for (const std::string& piece : splitNonEmpty(text, '.')) return piece;
    return std::nullopt;
}

std::optional<std::int64_t> leadingComponentNumber(std::string_view version) {
    const auto piece = firstPieceAtDot(version);
    if (!piece) return std::nullopt;
    return parseInt64(*piece);
}

// The first code point of a text, or nothing.
std::optional<char32_t> firstCodePoint(std::string_view text) {
    const std::u32string points = codePoints(text);
    if (points.empty()) return std::nullopt;
    return points.front();
}

// --- JSON release documents ---

std::optional<std::string> textFromJSONValue(const json* value);

// Null pointers are allowed and skipped, so callers can pass the results of member unchecked.
// Pieces that are blank after trimming are dropped, and if none is left the result is absent
// instead of empty.
std::optional<std::string> joinedTexts(const std::vector<const json*>& values) {
    std::vector<std::string> pieces;
    for (const json* value : values) {
        if (auto text = textFromJSONValue(value)) {
            std::string trimmed = trimWhitespace(*text);
            if (!trimmed.empty()) pieces.push_back(std::move(trimmed));
        }
    }
    if (pieces.empty()) return std::nullopt;
    return joinWith(pieces, "\n\n");
}

// The pointer leads into the document and holds only while that lives unchanged. A value that is
// not an object gives null like a missing key, but a JSON null that is present gives a non-null
// pointer.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A value of another type counts as absent: a version written as the number 5 is not read.
std::optional<std::string> stringMember(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Calls itself through joinedTexts, so notes nested in arrays and objects are reached at any
// depth. Numbers, booleans and JSON null give nothing.
std::optional<std::string> textFromJSONValue(const json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    if (value->is_array()) {
        // True for an empty array as well, which then gives an empty string that is present.
        // Callers must therefore test for blank text and not just for absence.
        const bool allStrings = std::all_of(value->begin(), value->end(), [](const json& e) { return e.is_string(); });
        if (allStrings) {
            std::vector<std::string> pieces;
            for (const json& element : *value) pieces.push_back(element.get<std::string>());
            return joinWith(pieces, "\n\n");
        }
        std::vector<const json*> elements;
        for (const json& element : *value) elements.push_back(&element);
        return joinedTexts(elements);
    }
    if (value->is_object()) {
        // The order here is the order in the output, and the texts of all keys found are joined,
        // not just the first. Other keys are ignored.
        static constexpr std::string_view kKeys[] = {"notes",   "note",        "markdown",     "text",
                                                     "body",    "content",     "summary",      "description",
                                                     "releaseNotes", "release_notes", "changelog"};
        std::vector<const json*> values;
        for (const std::string_view key : kKeys) values.push_back(member(*value, key));
        return joinedTexts(values);
    }
    return std::nullopt;
}

std::optional<std::string> releaseNotesText(const json& release) {
    const json* updateTo = member(release, "updateTo");
    if (updateTo != nullptr && !updateTo->is_object()) updateTo = nullptr;
    // Tried in this order: key by key, with the value inside "updateTo" ahead of the release's
    // own. If updateTo has blank "notes" and the release has "Fixes", the result is "Fixes".
    const json* candidates[] = {
        updateTo ? member(*updateTo, "notes") : nullptr,         member(release, "notes"),
        updateTo ? member(*updateTo, "release_notes") : nullptr, member(release, "release_notes"),
        updateTo ? member(*updateTo, "changelog") : nullptr,     member(release, "changelog"),
    };
    for (const json* candidate : candidates) {
        if (auto text = textFromJSONValue(candidate)) {
            std::string trimmed = trimWhitespace(*text);
            if (!trimmed.empty()) return trimmed;
        }
    }
    return std::nullopt;
}

// Last resort for a release without notes. The closing sentence is added in any case, so the
// result is never empty.
std::string releaseMetadataSummary(const json& release) {
    std::vector<std::string> lines;
    if (auto version = stringMember(release, "version")) {
        if (std::string v = trimWhitespace(*version); !v.empty()) lines.push_back("Version: " + v);
    }
    if (const json* updateTo = member(release, "updateTo"); updateTo != nullptr && updateTo->is_object()) {
        if (auto date = stringMember(*updateTo, "pub_date")) {
            if (std::string d = trimWhitespace(*date); !d.empty()) lines.push_back("Published: " + d);
        }
        if (auto url = stringMember(*updateTo, "url")) {
            if (std::string u = trimWhitespace(*url); !u.empty()) lines.push_back("Download: " + u);
        }
    }
    lines.emplace_back("No release notes were provided for this version.");
    return joinWith(lines, "\n");
}

// An empty array passes, and callers must handle it; a single element that is not an object
// rejects the whole array.
bool isArrayOfObjects(const json* value) {
    return value != nullptr && value->is_array() &&
           std::all_of(value->begin(), value->end(), [](const json& e) { return e.is_object(); });
}

// Nothing as a result means that the document has no usable "releases" list, and parseJSONNotes
// then tries the changelog form. Once the list is accepted some text is returned, if only a notice
// that there are no notes.
std::optional<std::string> releasesFeedText(const json& document) {
    if (!document.is_object() || document.empty()) return std::nullopt;
    const json* releases = member(document, "releases");
    if (!isArrayOfObjects(releases)) return std::nullopt;
    if (releases->empty()) return std::string("No release notes were provided.");

    // The first release stands in when "currentRelease" is missing, blank or not found in the
    // list. The pointer leads into the document.
    const json* chosen = &releases->front();
    if (auto current = stringMember(document, "currentRelease"); current && !trimWhitespace(*current).empty()) {
        for (const json& release : *releases) {
            // Both sides are optional, and the current one is known to be present, so a release
            // without a version cannot match. The strings are compared as they stand, without
            // trimming.
            if (stringMember(release, "version") == current) {
                chosen = &release;
                break;
            }
        }
    }
    if (auto notes = releaseNotesText(*chosen)) return ReleaseNotesFormatter::normalizeMarkdown(*notes);
    // The chosen release has no notes, so the first one in list order that has some is used. The
    // text names the chosen version, if it has one, so the reader does not take the notes for that
    // version's own.
    for (const json& release : *releases) {
        if (auto notes = releaseNotesText(release)) {
            std::string normalized = ReleaseNotesFormatter::normalizeMarkdown(*notes);
            if (auto version = stringMember(*chosen, "version")) {
                return "No release notes were provided for " + trimWhitespace(*version) +
                       ". Showing the latest available notes:\n" + normalized;
            }
            return normalized;
        }
    }
    return releaseMetadataSummary(*chosen);
}

// JSON parsing has already resolved the ordinary escapes; what is replaced here is a backslash
// followed by a letter that is still in the text afterwards.
std::string unescapeNewlinesAndTabs(std::string text) {
    return replaceText(replaceText(std::move(text), "\\n", "\n"), "\\t", "\t");
}

std::optional<std::string> changelogEntryNotes(const json& entry) {
    const json* notes = member(entry, "notes");
    if (notes == nullptr || !notes->is_object()) return std::nullopt;
    const json* releaseNotes = member(*notes, "Release Notes");
    if (releaseNotes == nullptr) return std::nullopt;
    if (releaseNotes->is_string()) return unescapeNewlinesAndTabs(releaseNotes->get<std::string>());
    if (releaseNotes->is_array() &&
        std::all_of(releaseNotes->begin(), releaseNotes->end(), [](const json& e) { return e.is_string(); })) {
        std::vector<std::string> pieces;
        for (const json& piece : *releaseNotes) pieces.push_back(piece.get<std::string>());
        return unescapeNewlinesAndTabs(joinWith(pieces, "\n\n"));
    }
    return std::nullopt;
}

std::optional<std::string> changelogText(const json& document) {
    const json* changelog = member(document, "changelog");
    if (!isArrayOfObjects(changelog)) return std::nullopt;
    std::vector<std::string> lines;
    std::size_t taken = 0;
    for (const json& entry : *changelog) {
        // Counts the entries looked at, including those skipped below, so nothing after the tenth
        // entry is read even if fewer than ten gave text.
        if (taken++ == 10) break;
        const auto name = stringMember(entry, "name");
        if (!name || name->empty()) continue;
        const auto notes = changelogEntryNotes(entry);
        if (!notes || trimWhitespace(*notes).empty()) continue;
        // The colon lets displayBlocks show the name as a heading, as long as the line has at most
        // 40 characters.
        lines.push_back(*name + ":");
        lines.push_back(ReleaseNotesFormatter::normalizeMarkdown(*notes));
        // The empty line parts one entry from the next; the one after the last entry is trimmed
        // off below.
        lines.emplace_back();
    }
    std::string text = trimWhitespace(joinWith(lines, "\n"));
    if (text.empty()) return std::nullopt;
    return text;
}

// --- display blocks ---

std::optional<std::string> bulletItemText(std::string_view text) {
    // The space is part of each marker, so "**bold**" and "-5" are no items. One marker is
    // removed: "- * x" gives "* x".
    for (const std::string_view marker : {std::string_view("• "), std::string_view("- "), std::string_view("* ")}) {
        if (text.starts_with(marker)) return trimWhitespace(text.substr(marker.size()));
    }
    return std::nullopt;
}

std::string joinLines(std::string_view first, std::string_view second) {
    std::string a = trimWhitespace(first);
    std::string b = trimWhitespace(second);
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + " " + b;
}

// Headings and paragraphs give their trimmed text. A list whose items are all blank gives an empty
// string, which renderBlocks leaves out.
std::string renderBlock(const ReleaseNotesBlock& block) {
    if (block.kind != ReleaseNotesBlock::Kind::bullets) return trimWhitespace(block.text);
    std::vector<std::string> lines;
    for (const std::string& item : block.items) {
        std::string trimmed = trimWhitespace(item);
        if (!trimmed.empty()) lines.push_back("• " + trimmed);
    }
    return joinWith(lines, "\n");
}

}  // namespace

// One pass from left to right, and decoded text is not read again: "&amp;lt;" gives "&lt;" and not
// "<". A name that is not known stays as written.
std::string ReleaseNotesFormatter::unescapeXmlEntities(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        const std::size_t semicolon = text.find(';', i + 1);
        // Allows at most 11 characters between "&" and ";". The longest number form accepted
        // below, "#x" with eight digits, takes 10; an "&" with no near ";" is plain text.
        if (semicolon == std::string_view::npos || semicolon - i > 12) {
            out += text[i++];
            continue;
        }
        const std::string_view name = text.substr(i + 1, semicolon - i - 1);
        std::optional<std::string> replacement;
        if (name == "amp") replacement = "&";
        else if (name == "lt") replacement = "<";
        else if (name == "gt") replacement = ">";
        else if (name == "quot") replacement = "\"";
        else if (name == "apos") replacement = "'";
        else if (name.size() >= 2 && name[0] == '#') {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            std::uint32_t value = 0;
            // Eight digits are the most that surely fit: FFFFFFFF in hexadecimal just fills 32
            // bits, so the sum below cannot overflow.
            bool valid = !digits.empty() && digits.size() <= 8;
            for (const char c : digits) {
                int digit = -1;
                if (c >= '0' && c <= '9') digit = c - '0';
                else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
                if (digit < 0) {
                    valid = false;
                    break;
                }
                value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
            }
            // Zero, surrogates and values above the Unicode range have no valid UTF-8 form here,
            // and their entity stays as written. "&#65;" gives 6 * 10 + 5 = 65, an "A".
            if (valid && value > 0 && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
                std::string encoded;
                appendUTF8(encoded, value);
                replacement = std::move(encoded);
            }
        }
        if (replacement) {
            out += *replacement;
            i = semicolon + 1;
        } else {
            // Copies just the "&" and goes on behind it, so an entity inside the refused stretch
            // is still found: "&a&lt;" gives "&a<".
            out += text[i++];
        }
    }
    return out;
}

std::string ReleaseNotesFormatter::displayText(std::string_view raw) {
    const std::string trimmed = trimWhitespace(raw);
    if (trimmed.empty()) return {};
    // The "<" must be followed directly by a letter, "/" or "!", so "a < b" and "<3" are not taken
    // for HTML.
    static const Regex markup = Regex::fromLiteral("<[a-zA-Z/!]");
    std::string text;
    // Comes before the HTML test because strings inside JSON may contain tags, which would send
    // the whole document through htmlToText.
    if (auto json = parseJSONNotes(trimmed)) {
        text = std::move(*json);
    } else if (markup.find(trimmed)) {
        text = htmlToText(trimmed);
    } else {
        text = trimmed;
    }
    return renderBlocks(displayBlocks(text));
}

std::string ReleaseNotesFormatter::htmlToText(std::string_view html) {
    std::string text = trimWhitespace(html);
    if (text.empty()) return {};
    // The patterns that open a tag are tried only where their tag begins (see Regex::tagMatches).
    struct Step {
        Regex pattern;
        std::string_view replacement;
        // When absent, replaceAll runs and "$1" in the replacement stands for a group. When
        // present, the replacement is inserted literally, so such a step cannot use groups.
        std::optional<TagSearch> tags;
    };
    // The order matters. Scripts and styles go first, or their contents would remain as text once
    // the tags are gone. Complete headings are handled before stray heading tags, and emphasis and
    // code before the step that drops inline tags, since that step would remove the tags they are
    // recognised by.
    static const std::vector<Step> steps = {
        {Regex::fromLiteral(R"((?is)<(script|style)[^>]*>.*?</\1>)"), " ",
         TagSearch{.names = {"script", "style"}, .closings = {"</script>", "</style>"}, .closingPerName = true}},
        // A script or style element left open runs to the end of the page: none of it is text.
        {Regex::fromLiteral(R"((?is)<(script|style)\b[^>]*>.*)"), " ",
         TagSearch{.names = {"script", "style"}, .wordBoundary = true}},
        {Regex::fromLiteral(R"((?i)<br\s*/?>)"), "\n", std::nullopt},
        // A heading is a block of its own, in bold; an empty one is no block.
        {Regex::fromLiteral(R"((?is)<h([1-6])\b[^>]*>\s*([^<]*?\S)\s*</h\1\s*>)"), "\n\n**$2**\n\n", std::nullopt},
        {Regex::fromLiteral(R"((?is)</?h[1-6]\b[^>]*>)"), "\n\n", std::nullopt},
        // Emphasis and code stay inline, as the Markdown the notes are shown with writes them.
        {Regex::fromLiteral(R"((?is)<(b|strong)\b[^>]*>(\s*)([^<]*?\S)(\s*)</\1\s*>)"), "$2**$3**$4", std::nullopt},
        {Regex::fromLiteral(R"((?is)<(i|em)\b[^>]*>(\s*)([^<]*?\S)(\s*)</\1\s*>)"), "$2*$3*$4", std::nullopt},
        {Regex::fromLiteral(R"((?is)<(code|tt|kbd|samp)\b[^>]*>(\s*)([^<`]*?\S)(\s*)</\1\s*>)"), "$2`$3`$4", std::nullopt},
        // Every other inline element is its text alone; only block elements break lines.
        {Regex::fromLiteral(R"((?i)</?(a|abbr|b|bdi|bdo|big|cite|code|data|del|dfn|em|font|i|ins|kbd|mark|q|s|samp|small|span|strike|strong|sub|sup|time|tt|u|var|wbr)\b[^>]*>)"),
         "", std::nullopt},
        {Regex::fromLiteral(R"((?is)</p\s*>)"), "\n\n", std::nullopt},
        {Regex::fromLiteral(R"((?is)<p[^>]*>)"), "", TagSearch{.names = {"p"}}},
        {Regex::fromLiteral(R"((?is)<li[^>]*>)"), "• ", TagSearch{.names = {"li"}}},
        {Regex::fromLiteral(R"((?is)</li\s*>)"), "\n", std::nullopt},
        {Regex::fromLiteral(R"((?is)</(ul|ol)\s*>)"), "\n", std::nullopt},
    };
    for (const Step& step : steps) {
        if (!step.tags) {
            text = step.pattern.replaceAll(text, step.replacement);
            continue;
        }
        const std::vector<RegexMatch> matches = step.pattern.tagMatches(text, *step.tags);
        if (matches.empty()) continue;
        std::string replaced;
        replaced.reserve(text.size());
        std::size_t kept = 0;
        for (const RegexMatch& match : matches) {
            // Relies on matches that are in text order and do not overlap; otherwise the length
            // match.begin - kept would wrap around.
            replaced.append(text, kept, match.begin - kept).append(step.replacement);
            kept = match.end;
        }
        text = std::move(replaced.append(text, kept));
    }
    // Deals with the tags that no step above has handled, so it must follow them.
    text = replacingTags(text, "\n");

    // Runs after the tags are gone, so a tag written with entities is shown as text and not
    // removed as markup.
    if (std::string unescaped = unescapeXmlEntities(text); !unescaped.empty()) text = std::move(unescaped);

    static const Regex manyBreaks = Regex::fromLiteral(R"(\n{3,})");
    // Must come before the collapsing: "\n \n \n" first becomes "\n\n\n", and only then is it a
    // run that manyBreaks can shorten.
    text = removingSpacesBeforeBreaks(text);
    text = manyBreaks.replaceAll(text, "\n\n");
    text = removingBareBullets(text);
    return trimWhitespace(text);
}

std::optional<std::string> ReleaseNotesFormatter::parseJSONNotes(std::string_view text) {
    const std::string trimmed = trimWhitespace(text);
    // A cheap test that keeps ordinary text away from the parser. Markdown that begins with a link
    // gets past it, and when it does not parse the result is empty and displayText goes on with it
    // as text.
    if (trimmed.empty() || (trimmed.front() != '{' && trimmed.front() != '[')) return std::nullopt;
    const auto parsed = parseJson(trimmed, trimmed.size());
    if (!parsed) return std::nullopt;
    const json& document = *parsed;
    // The release list wins when a document has both forms. A top-level array passes the test
    // above but gives nothing here, as both readers need an object.
    if (auto releases = releasesFeedText(document)) return releases;
    return changelogText(document);
}

// Breaks are unified first because the collapsing pattern counts only "\n". Rules go before
// headings, or a "---" below a bare "##" would be taken as its title.
std::string ReleaseNotesFormatter::normalizeMarkdown(std::string_view input) {
    static const Regex manyBreaks = Regex::fromLiteral(R"(\n{3,})");
    std::string text = normalizeLineBreaks(input);
    text = replacingRules(text);
    text = replacingHeadings(text);
    text = replacingMarkdownLinks(text);
    // Runs late because the steps above can leave extra breaks: "a\n\n---\nb" becomes "a\n\n\nb"
    // when the rule is replaced, and this makes it "a\n\nb".
    text = manyBreaks.replaceAll(text, "\n\n");
    return trimWhitespace(text);
}

// Reads line by line and gathers either an open list or an open paragraph, never both: an item
// closes the paragraph first, and plain text closes the list. The order of the two calls in flush
// therefore does not affect the output.
std::vector<ReleaseNotesBlock> ReleaseNotesFormatter::displayBlocks(std::string_view input) {
    const std::string text = trimWhitespace(normalizeLineBreaks(input));
    std::vector<ReleaseNotesBlock> out;
    if (text.empty()) return out;

    std::vector<std::string> pendingList;
    std::optional<std::string> pendingParagraph;
    auto addParagraph = [&] {
        if (pendingParagraph) {
            if (std::string trimmed = trimWhitespace(*pendingParagraph); !trimmed.empty()) {
                out.push_back(ReleaseNotesBlock::paragraph(std::move(trimmed)));
            }
        }
        pendingParagraph.reset();
    };
    auto flushList = [&] {
        // The exchange hands the items over and leaves pendingList empty, ready for the next list.
        if (!pendingList.empty()) out.push_back(ReleaseNotesBlock::bullets(std::exchange(pendingList, {})));
    };
    auto flush = [&] {
        flushList();
        addParagraph();
    };

    // The reader points into `text`, which must stay unchanged during the loop.
    LineReader lines(text);
    for (std::string_view raw; lines.next(raw);) {
        const std::string line = trimWhitespace(raw);
        if (line.empty()) {
            flush();
        } else if (line.ends_with(':') && graphemeCount(line) <= 40) {
            // A line of at most 40 characters that ends in a colon, such as "Known issues:", is a
            // heading; a longer one is treated as text. This test comes before the one for
            // bullets, so it also decides for short item lines with a colon at the end.
            flush();
            out.push_back(ReleaseNotesBlock::heading(line));
        } else if (auto item = bulletItemText(line)) {
            // Closes only the paragraph. A full flush would also end the open list, and each item
            // would become a list of its own.
            addParagraph();
            pendingList.push_back(std::move(*item));
        } else if (!pendingList.empty() && (raw.starts_with(' ') || raw.starts_with('\t'))) {
            // An indented line below an item continues it. The indent has to be read from `raw`,
            // as `line` is already trimmed.
            pendingList.back() = joinLines(pendingList.back(), line);
        } else {
            flushList();
            // Lines that follow each other without a blank line run together into one paragraph,
            // parted by a space.
            pendingParagraph = pendingParagraph ? joinLines(*pendingParagraph, line) : line;
        }
    }
    flush();
    return out;
}

std::string ReleaseNotesFormatter::renderBlocks(const std::vector<ReleaseNotesBlock>& blocks) {
    std::string out;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::string rendered = renderBlock(blocks[i]);
        if (rendered.empty()) continue;
        out += rendered;
        // A heading stays next to what follows it, other blocks get a blank line: the heading
        // "New:" and a list of two give "New:\n• One\n• Two". A separator left at the end, when
        // later blocks are empty, is trimmed off below.
        if (i + 1 < blocks.size()) out += blocks[i].kind == ReleaseNotesBlock::Kind::heading ? "\n" : "\n\n";
    }
    return trimWhitespace(out);
}

// Reads Markdown itself, unlike displayBlocks: a heading needs one to six hashes, a colon means
// nothing, and a numbered line is a paragraph of its own. At most one of the two pending
// collections is filled at a time.
std::vector<ReleaseNotesBlock> ReleaseNotesFormatter::blocks(std::string_view markdown) {
    std::vector<ReleaseNotesBlock> out;
    std::vector<std::string> paragraphLines;
    std::vector<std::string> pendingList;
    auto flush = [&] {
        if (!paragraphLines.empty()) {
            out.push_back(ReleaseNotesBlock::paragraph(joinWith(paragraphLines, " ")));
            paragraphLines.clear();
        }
        if (!pendingList.empty()) out.push_back(ReleaseNotesBlock::bullets(std::exchange(pendingList, {})));
    };
    // Lines are split at "\n" alone, so other break characters can remain inside one; dotAll lets
    // the title run across them.
    static const Regex headingLine = Regex::fromLiteral(R"(^(#{1,6})\s(.*)$)", {.dotAll = true});
    static const Regex numberedItem = Regex::fromLiteral(R"(^\d+[.)]\s)");

    const std::string normalized = normalizeLineBreaks(markdown);
    LineReader lines(normalized);
    for (std::string_view raw; lines.next(raw);) {
        const std::string line = trimSpacesOnly(raw);
        if (line.empty()) {
            flush();
            continue;
        }
        // The line is already trimmed, so hashes without a title have no white space behind them,
        // do not match, and go on as ordinary text.
        if (auto heading = headingLine.firstMatch(line); heading && !line.starts_with("#######")) {
            flush();
            out.push_back(ReleaseNotesBlock::heading(trimSpacesOnly(heading->group(2))));
            continue;
        }
        if (auto item = bulletItemText(line)) {
            // Flushes only when a paragraph is open; doing so for each item would split the list.
            if (!paragraphLines.empty()) flush();
            pendingList.push_back(std::move(*item));
            continue;
        }
        if (!pendingList.empty()) {
            if (raw.starts_with(' ') || raw.starts_with('\t')) {
                pendingList.back() += " " + line;
                continue;
            }
            flush();
        }
        if (numberedItem.find(line)) {
            // Closes the paragraph before it, and the line is added directly instead of being
            // gathered, so "1. One" and "2. Two" are not joined into one paragraph.
            flush();
            out.push_back(ReleaseNotesBlock::paragraph(line));
        } else {
            paragraphLines.push_back(line);
        }
    }
    // Writes out the list or paragraph that the end of the text left open.
    flush();
    return out;
}

std::optional<std::int64_t> ReleaseNotesFormatter::majorVersion(std::string_view version) {
    std::string text = trimWhitespace(version);
    if (text.starts_with('v') || text.starts_with('V')) text.erase(0, 1);
    return leadingComponentNumber(text);
}

// Takes the last dotted number of the line: "## From 1.9 to 2.0" gives "2.0". At least one dot is
// needed, so "## 5" gives nothing.
std::optional<std::string> ReleaseNotesFormatter::versionInMarkdownHeading(std::string_view line) {
    std::size_t start = 0;
    while (start < line.size() && (line[start] == '#' || line[start] == ' ')) ++start;
    static const Regex dotted = Regex::fromLiteral(R"((?<!\d)(\d+\.\d+(?:\.\d+)*)(?!\d))");
    const auto matches = dotted.allMatches(line.substr(start));
    if (matches.empty()) return std::nullopt;
    return matches.back().group(1);
}

namespace {

// A heading line as the notes write it: a bold line (an HTML heading) counts as its text.
std::string headingLineText(std::string_view input) {
    std::string line = trimWhitespace(input);
    // More than four characters are required so that something lies between the two pairs of
    // asterisks; "**2.1**" gives "2.1".
    if (line.size() > 4 && line.starts_with("**") && line.ends_with("**")) line = trimWhitespace(line.substr(2, line.size() - 4));
    return line;
}

}  // namespace

// Decides which lines start a section in sectionForVersion. A line with "#" may carry its version
// anywhere, while another line must begin with it, after "v" or "V" at most, so a version
// mentioned within a sentence does not split the notes.
std::optional<std::int64_t> ReleaseNotesFormatter::headingMajorVersion(std::string_view input) {
    const std::string line = headingLineText(input);
    const auto first = firstCodePoint(line);
    if (!first) return std::nullopt;
    if (*first == U'#') {
        const auto version = versionInMarkdownHeading(line);
        return version ? leadingComponentNumber(*version) : std::nullopt;
    }
    // A cheap check that spares most lines the pattern below.
    if (!isUnicodeNumeric(*first) && *first != U'v' && *first != U'V') return std::nullopt;
    static const Regex pattern = Regex::fromLiteral(R"(^\s*[vV]?(\d+)\.(\d+)(?:\.(\d+))?\b)");
    const auto match = pattern.firstMatch(line);
    if (!match) return std::nullopt;
    // A number too large for 64 bits gives nothing, and the line then counts as no heading.
    return parseUnicodeDecimal(match->group(1));
}

std::optional<std::string> ReleaseNotesFormatter::headingVersion(std::string_view input) {
    const std::string line = headingLineText(input);
    const auto first = firstCodePoint(line);
    if (!first) return std::nullopt;
    if (*first == U'#') return versionInMarkdownHeading(line);
    if (!isUnicodeNumeric(*first) && *first != U'v' && *first != U'V') return std::nullopt;
    static const Regex pattern = Regex::fromLiteral(R"(^\s*[vV]?(\d+(?:\.\d+){1,2})\b)");
    const auto match = pattern.firstMatch(line);
    if (!match) return std::nullopt;
    return match->group(1);
}

// Keeps each section whose major version fits, so 5.2 and 5.1 both stay for major 5. When no
// heading fits, the text comes back as it was given, not even trimmed.
std::string ReleaseNotesFormatter::sectionForVersion(std::string_view text, std::int64_t major) {
    const std::string trimmed = trimWhitespace(text);
    if (trimmed.empty()) return std::string(text);
    std::vector<std::string> kept;
    std::optional<std::int64_t> current;
    bool matched = false;
    for (std::string& line : splitLines(trimmed)) {
        if (auto number = headingMajorVersion(line)) {
            // Set for headings of other versions too; that is what ends a section being kept.
            current = number;
            if (*number == major) {
                kept.push_back(std::move(line));
                matched = true;
            }
        } else if (current == major) {
            // Lines above the first version heading are dropped, because `current` is still empty
            // there and an empty optional equals no number.
            kept.push_back(std::move(line));
        }
    }
    if (!matched) return std::string(text);
    return trimWhitespace(joinWith(kept, "\n"));
}

// Returns the text untouched when it is blank, when the count is below 1 or when fewer than two
// version headings are found. Otherwise it cuts one continuous range of lines.
std::string ReleaseNotesFormatter::limitToLatestSections(std::string_view text, std::int64_t maximumCount) {
    const std::string trimmed = trimWhitespace(text);
    if (trimmed.empty() || maximumCount < 1) return std::string(text);
    const std::vector<std::string> lines = splitLines(trimmed);
    struct Heading {
        std::string version;
        std::size_t line;
    };
    std::vector<Heading> headings;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (auto version = headingVersion(lines[i])) headings.push_back({std::move(*version), i});
    }
    if (headings.size() < 2) return std::string(text);

    const auto count = static_cast<std::size_t>(maximumCount);
    std::size_t firstSelected = 0;
    std::size_t lastSelected = headings.size() - 1;
    if (headings.size() > count) {
        // The first two headings stand for the order of the whole text, and equal versions count
        // as newest first. With a count of 2, the order 3.0, 2.0, 1.0 keeps headings 0 and 1, and
        // the order 1.0, 2.0, 3.0 keeps headings 1 and 2.
        const bool newestFirst = VersionComparator::compare(headings[0].version, headings[1].version) >= 0;
        if (newestFirst) {
            lastSelected = count - 1;
        } else {
            firstSelected = headings.size() - count;
        }
    }
    // Starts at a heading, so an introduction above the first one is dropped even when no section
    // has to go.
    const std::size_t from = headings[firstSelected].line;
    // The range ends before the heading that follows the last one selected, or at the end of the
    // text if there is none.
    const std::size_t to = lastSelected + 1 < headings.size() ? headings[lastSelected + 1].line : lines.size();
    return trimWhitespace(joinWith(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from),
                                                            lines.begin() + static_cast<std::ptrdiff_t>(to)),
                                   "\n"));
}

}  // namespace tandrel
