/*
 * Walks JSON text with a single forward position, checking the grammar as it goes, and turns
 * values into strings, numbers, views of the text or small nlohmann documents. The public calls
 * look at the next byte through peek, then hand over to the string, number or literal scanners;
 * containers go through enter and another, which keep the depth and the per-container comma state
 * in step. The first fault is stored and makes later reads answer false, so a false from a loop
 * over members or elements has to be told apart with failed(). The second half finds where values
 * end by quotes and brackets alone, and the array splitter builds on that to cut a large array
 * into element texts that are still to be checked.
 */
#include "base/JsonPullReader.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <locale.h>

#include "base/HexDigits.h"
#include "base/Text.h"
#include "base/Utf8.h"

namespace tandrel {

namespace {

// Numbers are read in the C locale, whatever the program's own is.
locale_t cLocale() {
    // Made once on first use and kept for the life of the process, so number reading costs no
    // locale set-up per call.
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace {

// A text may begin with a UTF-8 byte-order mark, which is not part of its value. Only there: one
// after white space, or inside a value, is a fault like any other byte out of place.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::size_t valueStart(std::string_view text) { return text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0; }

}  // namespace

// The reader keeps a view, so the text must outlive it and the views it hands out. With a
// byte-order mark, reading starts at offset 3, and the positions in error messages count those
// three bytes.
JsonPullReader::JsonPullReader(std::string_view text, std::size_t maxDepth)
    : text_(text), at_(valueStart(text)), maxDepth_(maxDepth) {}

void JsonPullReader::skipSpace() {
    while (at_ < text_.size()) {
        const char c = text_[at_];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
        ++at_;
    }
}

// Keeps the first fault only: callers up the stack may call this again while they unwind, and
// their vaguer messages must not replace the precise one. It always returns false, so that a
// caller can fail and return in one statement. The position is counted from 1.
bool JsonPullReader::fail(std::string_view what) {
    if (!error_)
        error_ = JsonError{
            "The data is not valid JSON: " + std::string(what) + " at byte " + std::to_string(at_ + 1) + ".",
            JsonError::Kind::invalidJson,
            {}};
    return false;
}

bool JsonPullReader::expect(char c, std::string_view what) {
    skipSpace();
    if (at_ >= text_.size() || text_[at_] != c) return fail(what);
    ++at_;
    return true;
}

// Called just after the opening bracket is consumed. depth_ and the size of opened_ rise together
// here and fall together in another. With a limit of 2, "[[1]]" is read and the third bracket of
// "[[[" is refused, which also bounds the recursion of documentInto and skipValue.
bool JsonPullReader::enter() {
    if (++depth_ > maxDepth_) {
        error_ = JsonError{"The JSON text is nested deeper than " + std::to_string(maxDepth_) + " levels.",
                           JsonError::Kind::invalidJson,
                           {}};
        return false;
    }
    opened_.push_back(false);
    return true;
}

// Judges by the first byte alone, so "tru" is announced as a boolean and fails only when it is
// read. It moves past white space, and the readers rely on that: after peek, at_ stands on the
// value itself. An invalid answer stores no error.
JsonPullReader::Kind JsonPullReader::peek() {
    if (failed()) return Kind::invalid;
    skipSpace();
    if (at_ >= text_.size()) return Kind::invalid;
    switch (text_[at_]) {
        case '{': return Kind::object;
        case '[': return Kind::array;
        case '"': return Kind::string;
        case 't':
        case 'f': return Kind::boolean;
        case 'n': return Kind::null;
        default: return text_[at_] == '-' || isDigit(text_[at_]) ? Kind::number : Kind::invalid;
    }
}

bool JsonPullReader::beginObject() {
    if (failed() || !expect('{', "an object was expected")) return false;
    return enter();
}

bool JsonPullReader::beginArray() {
    if (failed() || !expect('[', "an array was expected")) return false;
    return enter();
}

// Looks for the closing character before the comma, so an empty container and the end of a filled
// one take the same way out. For "[1,2]" the calls answer true at 1, true at 2 after the comma is
// passed, then false at the bracket.
bool JsonPullReader::another(char closing) {
    if (failed() || opened_.empty()) return fail("no container is open");
    skipSpace();
    if (at_ >= text_.size()) return fail("the text ends inside a container");
    if (text_[at_] == closing) {
        ++at_;
        opened_.pop_back();
        --depth_;
        return false;
    }
    if (opened_.back()) {
        if (text_[at_] != ',') return fail(closing == '}' ? "',' or '}' was expected" : "',' or ']' was expected");
        ++at_;
        skipSpace();
        // A closing right after a comma is no JSON: "[1,]".
        if (at_ < text_.size() && text_[at_] == closing) return fail("a value was expected");
    }
    // From now on a comma is required before whatever comes next in this container.
    opened_.back() = true;
    return true;
}

bool JsonPullReader::nextMember(std::string_view& key) {
    if (!another('}')) return false;
    skipSpace();
    if (at_ >= text_.size() || text_[at_] != '"') return fail("a key was expected");
    // stringInto appends, so the buffer must be emptied first. The caller's key is a view of this
    // buffer, which is why it lasts only until the next key is read.
    key_.clear();
    const std::size_t keyStart = at_ + 1;
    if (!stringInto(&key_)) return false;
    const std::string_view raw = text_.substr(keyStart, at_ - 1 - keyStart);
    // An escape always takes more bytes in the text than the character it stands for: "\n" takes 2
    // for 1, a surrogate pair 12 for 4. Equal lengths therefore mean that the key has no escapes
    // and its raw text is its value.
    keyText_ = raw.size() == key_.size() ? std::optional<std::string_view>(raw) : std::nullopt;
    if (!expect(':', "':' was expected")) return false;
    key = key_;
    return true;
}

bool JsonPullReader::nextElement() { return another(']'); }

// at_ must stand on the opening quote; on success it ends just past the closing one. The text is
// taken in runs of plain bytes between escapes. After a fault, `out` may hold the part read so
// far.
bool JsonPullReader::stringInto(std::string* out) {
    ++at_;  // the opening quote
    for (;;) {
        const std::size_t start = at_;
        while (at_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++at_;
        }
        const std::string_view run = text_.substr(start, at_ - start);
        // Runs stop only at ASCII bytes, which never occur inside a multi-byte UTF-8 sequence, so
        // checking each run by itself cannot cut a valid character in two.
        if (!isValidUTF8(run)) return fail("a string is not valid UTF-8");
        if (out) out->append(run);
        if (at_ >= text_.size()) return fail("the text ends inside a string");
        const char c = text_[at_];
        if (c == '"') {
            ++at_;
            return true;
        }
        if (c != '\\') return fail("a control character must be escaped in a string");
        if (++at_ >= text_.size()) return fail("the text ends inside a string");
        const auto put = [out](char escaped) {
            if (out) *out += escaped;
        };
        switch (text_[at_++]) {
            case '"': put('"'); break;
            case '\\': put('\\'); break;
            case '/': put('/'); break;
            case 'b': put('\b'); break;
            case 'f': put('\f'); break;
            case 'n': put('\n'); break;
            case 'r': put('\r'); break;
            case 't': put('\t'); break;
            case 'u': {
                // Reads four hexadecimal digits and moves past them, or returns -1 and leaves at_
                // where it was.
                auto unit = [&]() -> int {
                    if (at_ + 4 > text_.size()) return -1;
                    int value = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int digit = hexDigitValue(text_[at_ + i]);
                        if (digit < 0) return -1;
                        value = value * 16 + digit;
                    }
                    at_ += 4;
                    return value;
                };
                const int first = unit();
                if (first < 0) return fail("'\\u' must be followed by four hexadecimal digits");
                std::uint32_t code = static_cast<std::uint32_t>(first);
                if (code >= 0xDC00 && code <= 0xDFFF) return fail("a low surrogate stands alone");
                if (code >= 0xD800 && code <= 0xDBFF) {
                    if (text_.substr(at_, 2) != "\\u") return fail("a high surrogate stands alone");
                    at_ += 2;
                    const int second = unit();
                    // A malformed second escape gives -1, which is below 0xDC00 and is refused
                    // here as well.
                    if (second < 0xDC00 || second > 0xDFFF) return fail("a high surrogate stands alone");
                    // Each surrogate carries 10 bits. For D83D DE00: 0x10000 + (0x3D << 10) +
                    // 0x200 = 0x1F600.
                    code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
                }
                if (out) appendUTF8(*out, static_cast<char32_t>(code));
                break;
            }
            default: return fail("an unknown escape in a string");
        }
    }
}

bool JsonPullReader::numberInto(nlohmann::json& out) {
    const std::size_t start = at_;
    const bool negative = at_ < text_.size() && text_[at_] == '-';
    if (negative) ++at_;
    if (at_ >= text_.size() || !isDigit(text_[at_])) return fail("a number was expected");
    // A leading zero ends the integer part. Of "01" only the 0 is read, and the 1 left over is
    // refused by whatever reads on, such as another or atEnd.
    if (text_[at_] == '0') {
        ++at_;
    } else {
        while (at_ < text_.size() && isDigit(text_[at_])) ++at_;
    }
    bool integer = true;
    if (at_ < text_.size() && text_[at_] == '.') {
        integer = false;
        if (++at_ >= text_.size() || !isDigit(text_[at_])) return fail("a digit must follow the decimal point");
        while (at_ < text_.size() && isDigit(text_[at_])) ++at_;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
        integer = false;
        if (++at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
        if (at_ >= text_.size() || !isDigit(text_[at_])) return fail("a digit must follow the exponent");
        while (at_ < text_.size() && isDigit(text_[at_])) ++at_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    if (integer) {
        // Negative numbers go to a signed 64-bit integer and the others to an unsigned one, so
        // 18446744073709551615 stays exact while 18446744073709551616 falls through to the double
        // below.
        if (negative) {
            std::int64_t value = 0;
            if (const auto read = std::from_chars(first, last, value); read.ec == std::errc() && read.ptr == last) {
                out = value;
                return true;
            }
        } else {
            std::uint64_t value = 0;
            if (const auto read = std::from_chars(first, last, value); read.ec == std::errc() && read.ptr == last) {
                out = value;
                return true;
            }
        }
        // Too large for 64 bits: read as a double, as parseJson does.
    }
    // strtod_l needs a terminated string, which a view into the middle of the text is not. The C
    // locale matters because under one with a decimal comma "1.5" would be read as 1.
    const std::string token(first, last);
    const double value = ::strtod_l(token.c_str(), nullptr, cLocale());
    // A token such as "1e400" overflows to infinity, which JSON cannot express.
    if (!std::isfinite(value)) return fail("a number is too large");
    out = value;
    return true;
}

bool JsonPullReader::literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return fail("an unknown literal");
    at_ += word.size();
    return true;
}

bool JsonPullReader::readString(std::string& out) {
    if (peek() != Kind::string) return fail("a string was expected");
    out.clear();
    return stringInto(&out);
}

bool JsonPullReader::readBoolean(bool& out) {
    if (peek() != Kind::boolean) return fail("true or false was expected");
    out = text_[at_] == 't';
    return literal(out ? "true" : "false");
}

// Another kind of value is left for the next read and stores no error, but a misspelt null such as
// "nul" is a fault that stops the reader.
bool JsonPullReader::readNull() {
    if (peek() != Kind::null) return false;
    return literal("null");
}

bool JsonPullReader::readNumber(nlohmann::json& out) {
    if (peek() != Kind::number) return fail("a number was expected");
    return numberInto(out);
}

// Builds the value in place by recursion, so after a fault `out` may be half filled; readDocument
// then drops it. Object keys are read into a local string and not through nextMember, which leaves
// the key last returned to the caller intact while its value is read.
bool JsonPullReader::documentInto(nlohmann::json& out) {
    switch (peek()) {
        case Kind::object: {
            if (!beginObject()) return false;
            out = nlohmann::json::object();
            auto& object = out.get_ref<nlohmann::json::object_t&>();
            for (;;) {
                if (!another('}')) return !failed();
                skipSpace();
                if (at_ >= text_.size() || text_[at_] != '"') return fail("a key was expected");
                std::string key;
                if (!stringInto(&key) || !expect(':', "':' was expected")) return false;
                // A repeated key finds its existing slot and the new value overwrites it:
                // {"a":1,"a":2} gives 2.
                if (!documentInto(object[std::move(key)])) return false;
            }
        }
        case Kind::array: {
            if (!beginArray()) return false;
            out = nlohmann::json::array();
            auto& array = out.get_ref<nlohmann::json::array_t&>();
            while (nextElement())
                if (!documentInto(array.emplace_back())) return false;
            return !failed();
        }
        case Kind::string: {
            std::string text;
            if (!stringInto(&text)) return false;
            out = std::move(text);
            return true;
        }
        case Kind::number: return numberInto(out);
        case Kind::boolean: {
            bool value = false;
            if (!readBoolean(value)) return false;
            out = value;
            return true;
        }
        case Kind::null:
            out = nullptr;
            return literal("null");
        case Kind::invalid:
            return fail(at_ >= text_.size() ? "the text ends where a value was expected" : "a value was expected");
    }
    return fail("a value was expected");
}

std::optional<nlohmann::json> JsonPullReader::readDocument() {
    nlohmann::json document;
    if (!documentInto(document)) return std::nullopt;
    return document;
}

bool JsonPullReader::readRaw(std::string_view& out) {
    if (failed()) return false;
    skipSpace();
    // Taken after the white space, and skipValue stops right behind the value, so the view has no
    // space at either end.
    const std::size_t start = at_;
    if (!skipValue()) return false;
    out = text_.substr(start, at_ - start);
    return true;
}

// Moves over a whole value in one step, containers included, so depth_ and opened_ are untouched
// and the nesting limit is not applied to what is inside.
bool JsonPullReader::readUncheckedRaw(std::string_view& out) {
    if (failed()) return false;
    skipSpace();
    const std::size_t end = jsonValueEnd(text_, at_);
    if (end == std::string_view::npos) return fail("a value");
    out = text_.substr(at_, end - at_);
    at_ = end;
    return true;
}

// Nested objects are walked with nextMember, which overwrites key_ and keyText_. Take what is
// needed of the outer key before skipping an object value.
bool JsonPullReader::skipValue() {
    switch (peek()) {
        case Kind::object: {
            if (!beginObject()) return false;
            std::string_view key;
            while (nextMember(key))
                if (!skipValue()) return false;
            return !failed();
        }
        case Kind::array: {
            if (!beginArray()) return false;
            while (nextElement())
                if (!skipValue()) return false;
            return !failed();
        }
        case Kind::string: return stringInto(nullptr);
        // Scalars are read into a throwaway document to get the same checks; an invalid kind also
        // goes there, so that the fault is recorded.
        default: {
            nlohmann::json scalar;
            return documentInto(scalar);
        }
    }
}

namespace {

// `at` is the opening quote; the result is just past the closing one.
std::size_t stringEnd(std::string_view text, std::size_t at) {
    for (std::size_t from = at + 1; from < text.size();) {
        const void* found = std::memchr(text.data() + from, '"', text.size() - from);
        if (found == nullptr) break;
        const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        // A quote is escaped when an odd number of backslashes stands directly before it. In "a\\"
        // the two backslashes pair up and the quote closes the string; in "a\"" the first quote
        // has one backslash, so the search goes on to the next.
        std::size_t backslashes = 0;
        while (quote - backslashes > at + 1 && text[quote - backslashes - 1] == '\\') ++backslashes;
        if (backslashes % 2 == 0) return quote + 1;
        from = quote + 1;
    }
    return std::string_view::npos;
}

}  // namespace

std::size_t jsonValueEnd(std::string_view text, std::size_t at) {
    if (at >= text.size()) return std::string_view::npos;
    const char first = text[at];
    if (first == '"') return stringEnd(text, at);
    if (first == '{' || first == '[') {
        std::size_t depth = 0;
        for (std::size_t i = at; i < text.size();) {
            const char c = text[i];
            // Strings are jumped over whole, so that brackets inside them do not count towards the
            // depth.
            if (c == '"') {
                i = stringEnd(text, i);
                if (i == std::string_view::npos) return i;
                continue;
            }
            // The value starts with an opening bracket, so depth is at least 1 before a closing
            // one is met and cannot drop below zero. For {"a":[1]} it runs 1, 2, 1, 0.
            if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                return i + 1;
            ++i;
        }
        return std::string_view::npos;
    }
    std::size_t end = at;
    while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']' && text[end] != ' ' &&
           text[end] != '\t' && text[end] != '\r' && text[end] != '\n')
        ++end;
    // Nothing consumed means that a comma, closing bracket or space stands where a value should
    // begin.
    return end == at ? std::string_view::npos : end;
}

namespace {

std::size_t afterSpace(std::string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t')) ++at;
    return at;
}

}  // namespace

JsonArrayElementSplitter::JsonArrayElementSplitter(std::string_view text) : text_(text) {
    std::size_t at = afterSpace(text_, valueStart(text_));
    if (at >= text_.size() || text_[at] != '[') {
        state_ = State::refused;
        return;
    }
    at_ = afterSpace(text_, at + 1);
    // The empty array is settled here, because next expects a value at at_ while the state is
    // reading. Anything but white space after the closing bracket refuses the text.
    if (at_ < text_.size() && text_[at_] == ']') state_ = afterSpace(text_, at_ + 1) == text_.size() ? State::ended : State::refused;
}

bool JsonArrayElementSplitter::next(std::string_view& element) {
    if (state_ != State::reading) return false;
    const auto refuse = [&]() {
        state_ = State::refused;
        return false;
    };
    // Each element must begin a value: an element reader takes its text as a whole text, and a
    // whole text may begin with a byte-order mark that an element may not.
    if (at_ >= text_.size()) return refuse();
    const char c = text_[at_];
    if (!(c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n'))
        return refuse();
    const std::size_t end = jsonValueEnd(text_, at_);
    if (end == std::string_view::npos) return refuse();
    element = text_.substr(at_, end - at_);
    at_ = afterSpace(text_, end);
    if (at_ >= text_.size()) return refuse();
    // The last element is still handed out with true, and the call after it answers false. When
    // other text follows the bracket, the answer is false at once and the element just found must
    // not be used.
    if (text_[at_] == ']') {
        state_ = afterSpace(text_, at_ + 1) == text_.size() ? State::ended : State::refused;
        return state_ == State::ended;
    }
    if (text_[at_] != ',') return refuse();
    // Leaves at_ where the next element must begin. After "[1,]" that is the bracket, which the
    // next call refuses as no start of a value.
    at_ = afterSpace(text_, at_ + 1);
    return true;
}

// `count` must be above zero, or an empty run would not mean the end. When the text is refused
// part way, the run still holds the elements found before that point.
bool JsonArrayElementSplitter::nextRun(std::vector<std::string_view>& run, std::size_t count) {
    run.clear();
    std::string_view element;
    while (run.size() < count && next(element)) run.push_back(element);
    return state_ != State::refused;
}

// Meant as the last call: leftover text is recorded as a fault, so asking too early stops the
// reader for good.
bool JsonPullReader::atEnd() {
    if (failed()) return false;
    skipSpace();
    if (at_ < text_.size()) return fail("more text follows the value");
    return true;
}

}  // namespace tandrel
