#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// Text helpers. All texts are UTF-8. "Characters" are user-perceived characters (extended grapheme
// clusters), never bytes. Graphemes, normalisation, case mapping and the numeric property use ICU
// (base/UnicodeText.cpp, in tandrel_unicode); the rest needs no Unicode tables (base/Text.cpp).

// True for Unicode white space, which includes the line breaks (LF, CR, VT, FF, NEL, U+2028,
// U+2029) and the no-break and ideographic spaces.
bool isUnicodeWhiteSpace(char32_t codePoint);

// The line breaks at which the patterns' "^" and "$" match, and which "." does not match: LF, VT,
// FF, CR, NEL, U+2028, U+2029.
bool isLineTerminator(char32_t codePoint);

// The code point starting at byte `i`, which moves past it; an invalid sequence gives U+FFFD and
// moves at least one byte. For scanners that read outside text in one pass.
char32_t nextCodePointAt(std::string_view text, std::size_t& i);

// The first byte at or after `at` that does not begin Unicode white space (the text's size when
// white space runs to its end).
std::size_t skipWhiteSpace(std::string_view text, std::size_t at);

// Every "<", one or more characters other than ">", and ">" (what the pattern "<[^>]+>" matches)
// replaced by `replacement`, in one pass over outside text; invalid UTF-8 comes out as U+FFFD.
std::string replacingTags(std::string_view text, std::string_view replacement);

// Removes white space and line breaks at both ends.
std::string trimWhitespace(std::string_view text);
// The same trim in place, without a copy; ASCII ends are handled without decoding.
void trimWhitespaceInPlace(std::string& text);
// The text trimmed as above, or none when it is absent or nothing is left: the one normalisation of
// builds, versions and identities before they are compared.
std::optional<std::string> trimmedNonEmpty(std::string_view text);
std::optional<std::string> trimmedNonEmpty(const std::optional<std::string>& text);
// The same function under the name the update transaction records use.
inline std::optional<std::string> nonEmptyTrimmed(const std::optional<std::string>& text) {
    return trimmedNonEmpty(text);
}

// Number of user-perceived characters.
std::size_t graphemeCount(std::string_view text);
// The first `count` user-perceived characters (the whole text when it has fewer).
std::string graphemePrefix(std::string_view text, std::size_t count);

// Canonical (NFC) composition, and equality and order after it; order is by code point.
std::string toNFC(std::string_view text);
bool canonicallyEqual(std::string_view a, std::string_view b);
std::strong_ordering canonicalCompare(std::string_view a, std::string_view b);

// The pieces in order with the separator between each two.
std::string joinedText(const std::vector<std::string>& pieces, std::string_view separator);

// Unicode case mapping, independent of the user's locale.
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);
// Unicode default case folding, and equality of two texts after it (what a case-insensitive
// comparison of names finds equal).
std::string foldCase(std::string_view text);
bool equalIgnoringCase(std::string_view a, std::string_view b);
// ASCII letters only, without decoding: for protocol words (schemes, header names, tag names),
// where other bytes must match exactly.
char asciiLower(char c);
bool equalIgnoringASCIICase(std::string_view a, std::string_view b);
// Whether every byte is plain ASCII (each byte then is its own code point).
bool isAscii(std::string_view text);
// The first letter of every word in upper (title) case and every other letter in lower case.
std::string capitalized(std::string_view text);

// The Unicode numeric property (decimal digits, other digits, numerals such as "Ⅻ" or "½").
bool isUnicodeNumeric(char32_t codePoint);
// True when the text is not empty and every code point in it is numeric.
bool isUnicodeNumeric(std::string_view text);

// Base-10 64-bit integer: an optional single "+" or "-", then one or more ASCII digits and nothing
// else; leading zeros allowed. Absent on anything else, including overflow.
std::optional<std::int64_t> parseInt64(std::string_view text);

// Splits at every occurrence of the separator, dropping empty pieces.
std::vector<std::string> splitNonEmpty(std::string_view text, std::string_view separator);
std::vector<std::string> splitNonEmpty(std::string_view text, char separator);
// Splits at every white-space or line-break character, dropping empty pieces.
std::vector<std::string> splitOnWhitespace(std::string_view text);

// Decodes UTF-8 into code points; invalid sequences become U+FFFD.
std::u32string codePoints(std::string_view text);
bool isValidUTF8(std::string_view text);
// Bytes read as UTF-8 text: every invalid sequence becomes U+FFFD; valid text comes back unchanged.
std::string replacingInvalidUTF8(std::string_view bytes);

// Turns a byte stream read in chunks into text: a character cut at the end of one chunk is kept
// for the next, so it arrives whole; truly invalid bytes become U+FFFD.
class Utf8StreamDecoder {
public:
    // The text of the bytes so far, without an incomplete character at the end.
    std::string decode(std::string_view bytes);
    // What is left at the end of the stream (an incomplete character becomes U+FFFD).
    std::string finish();

private:
    std::string pending_;
};

}  // namespace tandrel
