#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Json.h"

namespace tandrel {

// Reads JSON text front to back, one value at a time, so that a large file can be decoded into its
// records without a document of the whole text: the caller walks the containers it knows and
// takes each record as it comes (or as a small document of its own with readDocument).
//
// It accepts exactly what parseJson accepts (strict JSON in UTF-8, nesting up to maxDepth, the
// whole text one value; a UTF-8 byte-order mark may stand before it, a NUL byte nowhere) and reads
// values the same way: a number without fraction or exponent is an integer when it fits 64 bits
// (unsigned when not negative), otherwise a double; a number too large for a double is refused.
// The first fault stops the reader: every call after it fails, and error() names the place.
class JsonPullReader {
public:
    enum class Kind { object, array, string, number, boolean, null, invalid };

    explicit JsonPullReader(std::string_view text, std::size_t maxDepth = kDefaultJsonMaxDepth);

    // The kind of the next value, without reading it (invalid at the end or after a fault).
    Kind peek();

    // An object: beginObject, then nextMember for each member until it answers false (at the
    // closing brace, or on a fault); the key stays valid until the next call. After each key the
    // member's value must be read (or skipped) before nextMember is called again.
    bool beginObject();
    bool nextMember(std::string_view& key);
    // An array, the same way: nextElement answers true while an element follows.
    bool beginArray();
    bool nextElement();

    bool readString(std::string& out);
    bool readBoolean(bool& out);
    // Consumes a null when one is next; false (and nothing read) for any other value.
    bool readNull();
    // A number as the document would hold it.
    bool readNumber(nlohmann::json& out);
    // The next value, whatever it is, read and dropped.
    bool skipValue();
    // The next value as a document of its own (a repeated key keeps its last value, as parseJson's).
    std::optional<nlohmann::json> readDocument();
    // The next value, checked as skipValue checks it, as its text (a view of the reader's text).
    bool readRaw(std::string_view& out);
    // The next value's text found by jsonValueEnd alone, not checked: for a caller that checks it
    // by other means (JsonArrayElementSplitter and a reader of its own for each element, say).
    bool readUncheckedRaw(std::string_view& out);
    // The last key nextMember read, as it stands in the text (a view of the reader's text, so it
    // outlives the next call), or none when it was written with escapes.
    std::optional<std::string_view> lastKeyText() const { return keyText_; }

    // Whether nothing but white space is left (the whole text was one value).
    bool atEnd();

    bool failed() const { return error_.has_value(); }
    const std::optional<JsonError>& error() const { return error_; }

private:
    void skipSpace();
    bool fail(std::string_view what);
    bool expect(char c, std::string_view what);
    bool enter();
    // Reads a string, checked, into `out`, or only checks it when `out` is null.
    bool stringInto(std::string* out);
    bool numberInto(nlohmann::json& out);
    bool literal(std::string_view word);
    bool documentInto(nlohmann::json& out);
    // Before a member or an element: true when one follows (past its comma), false at the
    // closing character (the container is left) or on a fault.
    bool another(char closing);

    std::string_view text_;
    std::size_t at_ = 0;
    std::size_t depth_ = 0;
    std::size_t maxDepth_;
    // Per open container: whether its first member or element has been seen.
    std::vector<bool> opened_;
    std::string key_;
    std::optional<std::string_view> keyText_;
    std::optional<JsonError> error_;
};

// Just past the JSON value that starts at `at` in the text, found by its strings and brackets alone
// (a string's end by its closing quote, a container's by its closing bracket, anything else where
// a comma, a closing bracket, white space or the text ends), or npos when the text ends first.
// It checks nothing else: what it is given is JSON already checked, or is checked by other means.
std::size_t jsonValueEnd(std::string_view text, std::size_t at);

// The elements of the array that is the whole of `text` (white space and a byte-order mark before
// it aside), found one after another by jsonValueEnd, with the commas and white space between them
// checked: a reader of a large array holds a run of elements at a time, never a list of them all.
// The elements themselves are not checked: each is read with a pull reader of its own, one level
// less deep (maxDepth - 1), and when every one of them is one JSON value and nothing else, the
// whole text is the array a single reader would have read.
class JsonArrayElementSplitter {
public:
    explicit JsonArrayElementSplitter(std::string_view text);

    // The next element's text; false at the end of the array or when the text is not shaped so
    // (then refused() tells).
    bool next(std::string_view& element);
    // Up to `count` next elements in `run` (replacing what it held); false when the text is not
    // shaped so. An empty run and true: the array has ended.
    bool nextRun(std::vector<std::string_view>& run, std::size_t count);
    bool refused() const { return state_ == State::refused; }

private:
    enum class State { reading, ended, refused };
    std::string_view text_;
    std::size_t at_ = 0;
    State state_ = State::reading;
};

}  // namespace tandrel
