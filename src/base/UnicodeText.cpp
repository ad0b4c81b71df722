#include "base/Text.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <limits>
#include <memory>

// The text helpers that need ICU's Unicode tables: grapheme clusters, normalisation, case mapping
// and the numeric property. The application links them; the root programs do not.

namespace tandrel {

namespace {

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
        std::size_t i = 0;
        std::size_t passed = 0;
        while (passed < count && i < text.size()) {
            nextCodePointAt(text, i);
            ++passed;
        }
        return {i, passed};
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

namespace {

// Plain ASCII changes case as ASCII does under the root locale's rules, without the case map.
std::string asciiLowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = asciiLower(c);
    return out;
}

}  // namespace

std::string toLower(std::string_view text) {
    if (isAscii(text)) return asciiLowered(text);
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, piece(text), sink, nullptr, status);
    return U_SUCCESS(status) ? out : std::string(text);
}

std::string foldCase(std::string_view text) {
    if (isAscii(text)) return asciiLowered(text);
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, piece(text), sink, nullptr, status);
    return U_SUCCESS(status) ? out : std::string(text);
}

bool equalIgnoringCase(std::string_view a, std::string_view b) { return a == b || foldCase(a) == foldCase(b); }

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
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = nextCodePointAt(text, i);
        if ((c == U'\uFFFD' && text.substr(start, i - start) != "\xEF\xBF\xBD") || !isUnicodeNumeric(c)) return false;
    }
    return true;
}

}  // namespace tandrel
