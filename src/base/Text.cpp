#include "base/Text.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/utext.h>

#include <limits>
#include <memory>

namespace tandrel {

namespace {

// Decodes the code point starting at byte `i`, advancing `i`; invalid sequences give a negative
// value and advance by at least one byte.
UChar32 nextCodePoint(std::string_view text, int32_t& i) {
    UChar32 c;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    U8_NEXT(s, i, length, c);
    return c;
}

UChar32 previousCodePoint(std::string_view text, int32_t& i) {
    UChar32 c;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    U8_PREV(s, 0, i, c);
    return c;
}

icu::StringPiece piece(std::string_view text) {
    return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

// Break iterators are costly to create and not thread-safe: one per thread, reused.
icu::BreakIterator* characterBreaks() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    return iterator.get();
}

// Byte offset after `count` grapheme clusters, and how many clusters were passed.
std::pair<std::size_t, std::size_t> graphemeBoundary(std::string_view text, std::size_t count) {
    if (text.empty() || count == 0) return {0, 0};
    icu::BreakIterator* breaks = characterBreaks();
    UErrorCode status = U_ZERO_ERROR;
    UText utext = UTEXT_INITIALIZER;
    utext_openUTF8(&utext, text.data(), static_cast<int64_t>(text.size()), &status);
    if (breaks == nullptr || U_FAILURE(status)) {
        utext_close(&utext);
        // Without ICU data fall back to code points; never split inside a UTF-8 sequence.
        int32_t i = 0;
        std::size_t passed = 0;
        while (passed < count && i < static_cast<int32_t>(text.size())) {
            nextCodePoint(text, i);
            ++passed;
        }
        return {static_cast<std::size_t>(i), passed};
    }
    breaks->setText(&utext, status);
    std::size_t passed = 0;
    int32_t boundary = 0;
    while (passed < count) {
        const int32_t next = breaks->next();
        if (next == icu::BreakIterator::DONE) break;
        boundary = next;
        ++passed;
    }
    // Detach the iterator from our stack UText before closing it.
    UText empty = UTEXT_INITIALIZER;
    utext_openUTF8(&empty, "", 0, &status);
    breaks->setText(&empty, status);
    utext_close(&empty);
    utext_close(&utext);
    return {static_cast<std::size_t>(boundary), passed};
}

}  // namespace

bool isLineTerminator(char32_t codePoint) {
    return (codePoint >= 0x0A && codePoint <= 0x0D) || codePoint == 0x85 || codePoint == 0x2028 ||
           codePoint == 0x2029;
}

char32_t nextCodePointAt(std::string_view text, std::size_t& i) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    // Offsets beyond the 32-bit range of ICU's macros are decoded from a window at `i`.
    const std::string_view window = text.substr(i, 4);
    int32_t next = 0;
    const UChar32 c = nextCodePoint(window, next);
    i += static_cast<std::size_t>(next);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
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
    return u_hasBinaryProperty(static_cast<UChar32>(codePoint), UCHAR_WHITE_SPACE);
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
    int32_t begin = 0;
    const auto size = static_cast<int32_t>(text.size());
    while (begin < size) {
        int32_t next = begin;
        const UChar32 c = nextCodePoint(text, next);
        if (c < 0 || !isUnicodeWhiteSpace(static_cast<char32_t>(c))) break;
        begin = next;
    }
    int32_t end = size;
    while (end > begin) {
        int32_t previous = end;
        const UChar32 c = previousCodePoint(text, previous);
        if (c < 0 || !isUnicodeWhiteSpace(static_cast<char32_t>(c))) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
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

std::size_t graphemeCount(std::string_view text) {
    return graphemeBoundary(text, std::numeric_limits<std::size_t>::max()).second;
}

std::string graphemePrefix(std::string_view text, std::size_t count) {
    return std::string(text.substr(0, graphemeBoundary(text, count).first));
}

std::string toNFC(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    nfc->normalizeUTF8(0, piece(text), sink, nullptr, status);
    if (U_FAILURE(status)) return std::string(text);
    return out;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    return toNFC(a) == toNFC(b);
}

std::strong_ordering canonicalCompare(std::string_view a, std::string_view b) {
    // UTF-8 byte order is code point order.
    const int order = toNFC(a).compare(toNFC(b));
    return order < 0 ? std::strong_ordering::less
                     : (order > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

std::string toLower(std::string_view text) {
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, piece(text), sink, nullptr, status);
    return U_SUCCESS(status) ? out : std::string(text);
}

std::string foldCase(std::string_view text) {
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, piece(text), sink, nullptr, status);
    return U_SUCCESS(status) ? out : std::string(text);
}

bool equalIgnoringCase(std::string_view a, std::string_view b) { return a == b || foldCase(a) == foldCase(b); }

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringASCIICase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

std::string capitalized(std::string_view text) {
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    // The root locale's word breaks: the first letter of every word upper case (title case), the
    // others lower case.
    std::unique_ptr<icu::BreakIterator> words(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return std::string(text);
    icu::CaseMap::utf8ToTitle("", 0, words.get(), piece(text), sink, nullptr, status);
    return U_SUCCESS(status) ? out : std::string(text);
}

std::string joinedText(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) text += separator;
        text += pieces[i];
    }
    return text;
}

std::string toUpper(std::string_view text) {
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToUpper("", 0, piece(text), sink, nullptr, status);
    return U_SUCCESS(status) ? out : std::string(text);
}

bool isUnicodeNumeric(char32_t codePoint) {
    return u_getIntPropertyValue(static_cast<UChar32>(codePoint), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isUnicodeNumeric(std::string_view text) {
    if (text.empty()) return false;
    int32_t i = 0;
    while (i < static_cast<int32_t>(text.size())) {
        const UChar32 c = nextCodePoint(text, i);
        if (c < 0 || !isUnicodeNumeric(static_cast<char32_t>(c))) return false;
    }
    return true;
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
    int32_t i = 0;
    int32_t pieceStart = 0;
    const auto size = static_cast<int32_t>(text.size());
    while (i < size) {
        const int32_t at = i;
        const UChar32 c = nextCodePoint(text, i);
        if (c >= 0 && isUnicodeWhiteSpace(static_cast<char32_t>(c))) {
            if (at > pieceStart)
                pieces.emplace_back(
                    text.substr(static_cast<std::size_t>(pieceStart), static_cast<std::size_t>(at - pieceStart)));
            pieceStart = i;
        }
    }
    if (size > pieceStart)
        pieces.emplace_back(
            text.substr(static_cast<std::size_t>(pieceStart), static_cast<std::size_t>(size - pieceStart)));
    return pieces;
}

std::u32string codePoints(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    int32_t i = 0;
    while (i < static_cast<int32_t>(text.size())) {
        const UChar32 c = nextCodePoint(text, i);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

bool isValidUTF8(std::string_view text) {
    int32_t i = 0;
    while (i < static_cast<int32_t>(text.size())) {
        if (static_cast<unsigned char>(text[static_cast<std::size_t>(i)]) < 0x80) {
            ++i;  // ASCII needs no decoding
            continue;
        }
        if (nextCodePoint(text, i) < 0) return false;
    }
    return true;
}

std::string replacingInvalidUTF8(std::string_view bytes) {
    if (isValidUTF8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    int32_t i = 0;
    while (i < static_cast<int32_t>(bytes.size())) {
        const int32_t start = i;
        const UChar32 c = nextCodePoint(bytes, i);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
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

