#include "base/Text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

// The text helpers that need no Unicode tables: UTF-8 decoding and validation, white space, line
// breaks, splitting and trimming. Graphemes, normalisation, case mapping and numeric properties
// (ICU) are in UnicodeText.cpp, so that a program that uses only these links no ICU.

namespace tandrel {

namespace {

// Decodes the code point starting at byte `i`, advancing `i`. An invalid sequence gives none and
// advances past its maximal subpart (the lead byte and the continuation bytes that could still
// have completed it), at least one byte, as the Unicode standard recommends for U+FFFD.
std::optional<char32_t> decodeAt(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i++);
    if (lead < 0x80) return lead;
    std::size_t trail = 0;
    unsigned char low = 0x80;  // the range of the first continuation byte
    unsigned char high = 0xBF;
    char32_t c = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trail = 1;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trail = 2;
        c = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trail = 3;
        c = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return std::nullopt;
    }
    for (std::size_t k = 0; k < trail; ++k) {
        if (i >= text.size()) return std::nullopt;
        const unsigned char next = byte(i);
        if (next < (k == 0 ? low : 0x80) || next > (k == 0 ? high : 0xBF)) return std::nullopt;
        c = (c << 6) | (next & 0x3F);
        ++i;
    }
    return c;
}

// Where the sequence that ends at `end` starts (not before `floor`): the last byte that is not a
// continuation byte, at most three bytes back.
std::size_t previousSequenceStart(std::string_view text, std::size_t floor, std::size_t end) {
    std::size_t at = end - 1;
    while (at > floor && end - at < 4 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

}  // namespace

bool isLineTerminator(char32_t codePoint) {
    return (codePoint >= 0x0A && codePoint <= 0x0D) || codePoint == 0x85 || codePoint == 0x2028 ||
           codePoint == 0x2029;
}

char32_t nextCodePointAt(std::string_view text, std::size_t& i) {
    return decodeAt(text, i).value_or(U'\uFFFD');
}

std::string replacingTags(std::string_view input, std::string_view replacement) {
    const std::string text = replacingInvalidUTF8(input);
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t open = text.find('<');
    while (open != std::string::npos) {
        const std::size_t close = text.find('>', open + 1);
        if (close == std::string::npos) break;  // no tag closes after this point
        if (close == open + 1) {  // "<>" is no tag; a later "<" before this ">" cannot be either
            open = text.find('<', close + 1);
            continue;
        }
        out.append(text, copied, open - copied).append(replacement);
        copied = close + 1;
        open = text.find('<', copied);
    }
    out.append(text, copied);
    return out;
}

bool isUnicodeWhiteSpace(char32_t codePoint) {
    // The Unicode White_Space property: a fixed list of 25 code points.
    if (codePoint < 0x80) return codePoint == ' ' || (codePoint >= 0x09 && codePoint <= 0x0D);
    switch (codePoint) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default: return codePoint >= 0x2000 && codePoint <= 0x200A;
    }
}

std::size_t skipWhiteSpace(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        std::size_t next = at;
        if (!isUnicodeWhiteSpace(nextCodePointAt(text, next))) break;
        at = next;
    }
    return at;
}

std::string trimWhitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        const auto c = decodeAt(text, next);
        if (!c || !isUnicodeWhiteSpace(*c)) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t previous = previousSequenceStart(text, begin, end);
        std::size_t next = previous;
        const auto c = decodeAt(text, next);
        if (!c || next != end || !isUnicodeWhiteSpace(*c)) break;
        end = previous;
    }
    return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> trimmedNonEmpty(std::string_view text) {
    std::string trimmed = trimWhitespace(text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::string> trimmedNonEmpty(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return trimmedNonEmpty(std::string_view(*text));
}

void trimWhitespaceInPlace(std::string& text) {
    const auto isAsciiSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::size_t end = text.size();
    while (end > 0 && isAsciiSpace(text[end - 1])) --end;
    std::size_t begin = 0;
    while (begin < end && isAsciiSpace(text[begin])) ++begin;
    const bool asciiEnds = begin == end || (static_cast<unsigned char>(text[begin]) < 0x80 &&
                                            static_cast<unsigned char>(text[end - 1]) < 0x80);
    if (!asciiEnds) {
        text = trimWhitespace(std::string_view(text).substr(begin, end - begin));
        return;
    }
    text.erase(end);
    text.erase(0, begin);
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool equalIgnoringASCIICase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

std::string joinedText(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) text += separator;
        text += pieces[i];
    }
    return text;
}

std::optional<std::int64_t> parseInt64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate as a negative number so that the minimum value fits.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (const char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const int digit = ch - '0';
        if (value < kMin / 10) return std::nullopt;
        value *= 10;
        if (value < kMin + digit) return std::nullopt;
        value -= digit;
    }
    if (negative) return value;
    if (value == kMin) return std::nullopt;
    return -value;
}

std::vector<std::string> splitNonEmpty(std::string_view text, std::string_view separator) {
    std::vector<std::string> pieces;
    if (separator.empty()) {
        if (!text.empty()) pieces.emplace_back(text);
        return pieces;
    }
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t found = text.find(separator, start);
        const std::size_t end = found == std::string_view::npos ? text.size() : found;
        if (end > start) pieces.emplace_back(text.substr(start, end - start));
        if (found == std::string_view::npos) break;
        start = found + separator.size();
    }
    return pieces;
}

std::vector<std::string> splitNonEmpty(std::string_view text, char separator) {
    return splitNonEmpty(text, std::string_view(&separator, 1));
}

std::vector<std::string> splitOnWhitespace(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t i = 0;
    std::size_t pieceStart = 0;
    while (i < text.size()) {
        const std::size_t at = i;
        const auto c = decodeAt(text, i);
        if (c && isUnicodeWhiteSpace(*c)) {
            if (at > pieceStart) pieces.emplace_back(text.substr(pieceStart, at - pieceStart));
            pieceStart = i;
        }
    }
    if (text.size() > pieceStart) pieces.emplace_back(text.substr(pieceStart));
    return pieces;
}

std::u32string codePoints(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) out.push_back(decodeAt(text, i).value_or(U'\uFFFD'));
    return out;
}

bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // ASCII needs no decoding: eight bytes at a time where none has its high bit set.
        std::uint64_t word = 0;
        if (text.size() - i >= sizeof word) {
            std::memcpy(&word, text.data() + i, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += sizeof word;
                continue;
            }
        }
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        if (!decodeAt(text, i)) return false;
    }
    return true;
}

std::string replacingInvalidUTF8(std::string_view bytes) {
    if (isValidUTF8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t start = i;
        if (!decodeAt(bytes, i)) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(start, i - start));
        }
    }
    return out;
}

std::string Utf8StreamDecoder::decode(std::string_view bytes) {
    pending_.append(bytes);
    // Keep back a lead byte at the end whose continuation bytes have not all arrived yet.
    std::size_t keep = 0;
    for (std::size_t back = 1; back <= 3 && back <= pending_.size(); ++back) {
        const auto byte = static_cast<unsigned char>(pending_[pending_.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        if (length > back) keep = back;
        break;
    }
    std::string text = replacingInvalidUTF8(std::string_view(pending_).substr(0, pending_.size() - keep));
    pending_.erase(0, pending_.size() - keep);
    return text;
}

std::string Utf8StreamDecoder::finish() {
    std::string text = replacingInvalidUTF8(pending_);
    pending_.clear();
    return text;
}

}  // namespace tandrel

