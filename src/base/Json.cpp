/*
 * Parses JSON text into documents within limits on size, nesting and memory, encodes documents
 * back to text, and reads members out of objects. The parse functions lead, after the size, NUL
 * and nesting checks, to nlohmann-json's SAX parser, which drives a builder that counts memory and
 * can hand out the pieces of a chosen container instead of keeping them; a shared last step turns
 * the outcome into a document or an error. Text pulled in pieces meets the same limits while it is
 * being read. A reader of members works either on a parsed document or on slices of text already
 * checked, and those slices point into the caller's text, which must outlive the reader. Failures
 * come back as JsonError values with a kind and, where the place is known, a path such as a.b[2].
 */
#include "base/Json.h"

#include "base/JsonPullReader.h"
#include "base/JsonStreaming.h"

#include "base/Dates.h"
#include "base/Text.h"

#include <array>
#include <cmath>
#include <cstring>
#include <istream>
#include <memory>
#include <optional>
#include <streambuf>

namespace tandrel {

namespace {
// The root has an empty path and adds nothing to a message, so an error there ends without a
// place; "a.b" gives " (at a.b)".
std::string at(std::string_view path) { return path.empty() ? std::string() : " (at " + std::string(path) + ")"; }
}  // namespace

namespace json_detail {

// The first key below the root gets no leading dot: "" and "a" give "a", then "a" and "b" give
// "a.b". A dot inside a key is not escaped, so a path cannot be reliably split back into its keys.
std::string joinPath(std::string_view path, std::string_view key) {
    if (path.empty()) return std::string(key);
    return std::string(path).append(".").append(key);
}

// The index is zero-based and follows the array's own path directly: "a.b" with index 2 gives
// "a.b[2]", and an element of a root array gives "[2]".
std::string indexPath(std::string_view path, std::size_t index) {
    return std::string(path).append("[").append(std::to_string(index)).append("]");
}

// The library's three number types share one name, since JSON text makes no such distinction. The
// words carry their article because typeMismatch puts them straight after "but found".
const char* kindName(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::object: return "a dictionary";
        case nlohmann::json::value_t::array: return "an array";
        case nlohmann::json::value_t::string: return "a string";
        case nlohmann::json::value_t::boolean: return "a boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float: return "a number";
        case nlohmann::json::value_t::binary: return "binary data";
        case nlohmann::json::value_t::discarded: return "nothing";
    }
    // The switch has no default, so that a compiler can warn about an enumerator without a case;
    // this line serves a type value outside the enumeration.
    return "an unknown value";
}

// The found value gives just its kind, not its content, to the message. A number at a.b where text
// was wanted reads "Expected to decode String but found a number instead (at a.b)."
JsonError typeMismatch(std::string_view expected, const nlohmann::json& found, std::string_view path) {
    return {
        "Expected to decode " + std::string(expected) + " but found " + kindName(found) + " instead" + at(path) + ".",
        JsonError::Kind::typeMismatch, std::string(path)};
}

}  // namespace json_detail

namespace {

using json_detail::joinPath;

// Finds the first value that JSON text cannot carry faithfully; returns false with `error` set.
bool checkEncodable(const nlohmann::json& value, const std::string& path, JsonError& error) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_float: {
            const double number = value.get<double>();
            // The library would write null for a NaN or an infinity without reporting it, so the
            // value would be lost in silence; it has to be stopped before the dump.
            if (!std::isfinite(number)) {
                error = {"Cannot encode the non-finite number " + std::string(std::isnan(number) ? "NaN" : "infinity") +
                             at(path) + ".",
                         JsonError::Kind::notEncodable, path};
                return false;
            }
            return true;
        }
        case nlohmann::json::value_t::string:
            if (!isValidUTF8(value.get_ref<const std::string&>())) {
                error = {"Cannot encode text that is not valid UTF-8" + at(path) + ".", JsonError::Kind::notEncodable,
                         path};
                return false;
            }
            return true;
        case nlohmann::json::value_t::array:
            // Each step down builds a new path string, even for elements that turn out fine. That
            // cost is why encodeJson calls this walk after encodable has already found something.
            for (std::size_t i = 0; i < value.size(); ++i)
                if (!checkEncodable(value[i], json_detail::indexPath(path, i), error)) return false;
            return true;
        case nlohmann::json::value_t::object:
            for (const auto& [key, element] : value.items()) {
                // The error names the path of the object that holds the key, not of the member,
                // because the key's own bytes are the invalid text and would end up in the
                // message.
                if (!isValidUTF8(key)) {
                    error = {"Cannot encode a key that is not valid UTF-8" + at(path) + ".",
                             JsonError::Kind::notEncodable, path};
                    return false;
                }
                if (!checkEncodable(element, joinPath(path, key), error)) return false;
            }
            return true;
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded:
            error = {"Cannot encode a value that has no JSON form" + at(path) + ".", JsonError::Kind::notEncodable,
                     path};
            return false;
        default: return true;
    }
}

// The same checks as checkEncodable without naming the place, so that no text is built while
// walking; the naming walk runs only when this one finds something.
bool encodable(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_float: return std::isfinite(value.get<double>());
        case nlohmann::json::value_t::string: return isValidUTF8(value.get_ref<const std::string&>());
        case nlohmann::json::value_t::array:
            // Iterating over the underlying array and object types avoids the strings that the
            // naming walk makes for each index and path. The two walks must keep the same rules:
            // if this one refused a value the other accepts, encodeJson would return an error with
            // no message set.
            for (const auto& element : value.get_ref<const nlohmann::json::array_t&>())
                if (!encodable(element)) return false;
            return true;
        case nlohmann::json::value_t::object:
            for (const auto& [key, element] : value.get_ref<const nlohmann::json::object_t&>())
                if (!isValidUTF8(key) || !encodable(element)) return false;
            return true;
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded: return false;
        default: return true;
    }
}

// Nesting depth of JSON text, counted outside strings; stops counting once over the limit.
bool nestingWithin(std::string_view text, std::size_t maxDepth) {
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
            case '"': {
                // To the closing quote: the next quote that an even number of backslashes precedes
                // (within the string). Text without one ends inside the string.
                const std::size_t opening = i;
                for (;;) {
                    i = text.find('"', i + 1);
                    // A string that is not closed is let through here; the parser meets the same
                    // text next and reports the syntax error in its own words.
                    if (i == std::string_view::npos) return true;
                    // Brackets inside strings must not count, so the true closing quote matters.
                    // In "a\"b" the middle quote has one backslash before it and is skipped; in
                    // "a\\" the last quote has two and closes the string. Stopping at opening + 1
                    // keeps the count from running out of the string.
                    std::size_t backslashes = 0;
                    while (i - backslashes > opening + 1 && text[i - backslashes - 1] == '\\') ++backslashes;
                    if (backslashes % 2 == 0) break;
                }
                break;
            }
            case '[':
            case '{':
                if (++depth > maxDepth) return false;
                break;
            case ']':
            case '}':
                // A closing bracket with nothing open leaves the count at zero. Without the test
                // the unsigned depth would wrap round, and text such as "]][" would be reported as
                // nested too deep instead of as a syntax error.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

std::string withoutLibraryPrefix(std::string message) {
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (!message.empty() && message.front() == '[') {
        // A message that begins with a bracket but has no "] " in it is kept whole.
        if (const auto close = message.find("] "); close != std::string::npos) message.erase(0, close + 2);
    }
    return message;
}

// The refusal of text that is too large or nested too deep to be parsed at all.
JsonError nulByteAt(std::size_t offset) {
    // Offsets count from zero in the code and from one in the message: a NUL as the very first
    // character is reported at byte 1.
    return JsonError{"The data is not valid JSON: a NUL byte at byte " + std::to_string(offset + 1) + ".",
                     JsonError::Kind::invalidJson,
                     {}};
}

std::optional<JsonError> checkBeforeParsing(std::string_view text, std::size_t maxBytes, std::size_t maxDepth) {
    // The size is compared before the two scans below, so that oversized text costs no walk over
    // its bytes. Text of exactly maxBytes is accepted.
    if (text.size() > maxBytes)
        return JsonError{"The JSON text is larger than the limit of " + std::to_string(maxBytes) + " bytes.",
                         JsonError::Kind::tooLarge,
                         {}};
    // The parser would end the text at a NUL byte and take what came before for the whole; no
    // JSON text holds one (inside a string it must be escaped), so it is refused wherever it is.
    if (const void* nul = std::memchr(text.data(), '\0', text.size()); nul != nullptr)
        return nulByteAt(static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()));
    // This runs before the parser starts, so no split callback has been called yet when the depth
    // is refused. The root container counts as level one: "[[1]]" passes with a limit of 2 and
    // fails with 1.
    if (!nestingWithin(text, maxDepth))
        return JsonError{"The JSON text is nested deeper than " + std::to_string(maxDepth) + " levels.",
                         JsonError::Kind::invalidJson,
                         {}};
    return std::nullopt;
}

}  // namespace

namespace {

// Builds the document as nlohmann-json's own parser does (a repeated key keeps its last value),
// keeping count of the memory the document takes and refusing to go past a budget; with a split,
// it hands out the elements of the split array, or the entries of the root object's objects and
// arrays, instead of keeping them.
class DocumentBuilder {
public:
    using json = nlohmann::json;

    // No maxDepth: the nesting was checked beforehand.
    DocumentBuilder(const JsonArraySplit* split, const JsonEntrySplit* entries, std::size_t memoryBudget,
                    std::optional<std::size_t> maxDepth = std::nullopt)
        : split_(split), entries_(entries), budget_(memoryBudget), maxDepth_(maxDepth) {}

    // Null, booleans and numbers cost nothing of their own because they fit inside the value
    // itself; value() adds the array slot where there is one. The result of each callback tells
    // the parser whether to go on, and false stops it.
    bool null() { return value(json(nullptr), 0); }
    bool boolean(bool v) { return value(json(v), 0); }
    bool number_integer(json::number_integer_t v) { return value(json(v), 0); }
    bool number_unsigned(json::number_unsigned_t v) { return value(json(v), 0); }
    bool number_float(json::number_float_t v, const json::string_t& /*text*/) { return value(json(v), 0); }
    bool string(json::string_t& v) {
        // The size is read before the string is moved away. A string of 15 characters costs 48,
        // one of 20 costs 48 + 37 = 85, and in an ordinary array the slot brings that to 117.
        const std::size_t cost = kStringCost + textCost(v.size());
        return value(json(std::move(v)), cost);
    }
    // The library's SAX interface asks for this callback because its binary formats use it; JSON
    // text does not lead here.
    bool binary(json::binary_t& v) {
        const std::size_t cost = kStringCost + textCost(v.size());
        return value(json::binary(std::move(v)), cost);
    }

    bool start_object(std::size_t /*size*/) { return open(json(json::value_t::object), kObjectCost); }
    bool key(json::string_t& name) {
        if (insideSplit()) {
            // An entry of a split object: its key is held with its value until both are handed out.
            keptBeforeElement_ = kept_;
            // Tells noteEntryStart that the count was already noted at the key. Noting it again at
            // the value would leave the key's cost out of what is given back, and the count would
            // creep up with each entry.
            entryStarted_ = true;
            if (!spend(kMemberCost + textCost(name.size()))) return false;
            entryKey_ = std::move(name);
            return true;
        }
        // A repeated key is counted again, though its old value goes: the count stays an upper bound.
        if (!spend(kMemberCost + textCost(name.size()))) return false;
        // The depth of the object the key belongs to, zero for the root, which is also the index
        // of the path key it is compared with. For the path a, b the root's "a" is checked against
        // path[0] and "b" inside it against path[1].
        const std::size_t depth = stack_.size() - 1;
        if (entries_ != nullptr && depth == 0) rootMember_ = name;
        memberOnPath_ = split_ != nullptr && onPath_.back() && depth < split_->path.size() &&
                        name == split_->path[depth];
        // The name is moved here, so the uses above must come first. The member is created now and
        // filled by the value that follows; an object is a node-based map, so the pointer stays
        // good while other keys are added. A repeated key finds the old member, whose value is
        // then replaced.
        member_ = &stack_.back()->get_ref<json::object_t&>()[std::move(name)];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t /*size*/) { return open(json(json::value_t::array), kArrayCost); }
    bool end_array() { return close(); }

    // Keeps the message and stops the parser by returning false, so that a syntax error reaches
    // finishParse as a result rather than as an exception. The text is copied because the
    // exception belongs to the parser.
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const nlohmann::detail::exception& error) {
        error_ = error.what();
        return false;
    }

    json& document() { return root_; }
    const std::optional<std::string>& error() const { return error_; }
    bool refused() const { return refused_; }
    bool overBudget() const { return overBudget_; }
    bool tooDeep() const { return tooDeep_; }

private:
    // What the pieces of a document take on the heap, allocator overhead included, rounded up: a
    // value is 16 bytes where it is kept (an array's, counted twice for the spare room of a
    // growing array; an object member's inside its tree node with the key), and objects, arrays
    // and strings hold their contents in allocations of their own.
    static constexpr std::size_t kArraySlotCost = 32;
    static constexpr std::size_t kMemberCost = 96;
    static constexpr std::size_t kObjectCost = 64;
    static constexpr std::size_t kArrayCost = 32;
    static constexpr std::size_t kStringCost = 48;
    // Text past the short-string buffer takes an allocation of its own.
    static std::size_t textCost(std::size_t length) { return length > 15 ? length + 17 : 0; }

    // Spending exactly the budget is allowed. The cost is added even when it goes over, which does
    // no harm because false ends the parse.
    bool spend(std::size_t cost) {
        kept_ += cost;
        if (kept_ <= budget_) return true;
        overBudget_ = true;
        return false;
    }

    // True just when the innermost open container is the split one, so values deeper inside an
    // element are built as usual. With no split active splitContainer_ is null and matches no
    // entry of the stack.
    bool insideSplit() const { return !stack_.empty() && stack_.back() == splitContainer_; }

    // Where a value begins to be read inside the split container, what is kept is noted, to be
    // given back when it is handed out (an object's entry began at its key).
    void noteEntryStart() {
        if (insideSplit() && !entryStarted_) keptBeforeElement_ = kept_;
        entryStarted_ = false;
    }

    // Puts a value into the root, the held element, the innermost array or the member named by the
    // last key, and returns where it now lives. A pointer into an array stays good while it is on
    // the stack, since the array takes its next element after the nested container has closed.
    json* place(json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        if (insideSplit()) {
            element_ = std::move(v);
            return &element_;
        }
        if (stack_.back()->is_array()) {
            auto& array = stack_.back()->get_ref<json::array_t&>();
            array.push_back(std::move(v));
            return &array.back();
        }
        *member_ = std::move(v);
        return member_;
    }

    // The cost of a value where it is placed: a slot in an array (an element of the split array
    // is held alone), or nothing more for a member (its key paid for it) and the root.
    std::size_t slotCost() const {
        return !stack_.empty() && !insideSplit() && stack_.back()->is_array() ? kArraySlotCost : 0;
    }

    // The cost is charged before the value is placed, so a refused value is not added to the
    // document. A scalar directly inside the split container is complete at once and is handed out
    // here; a container waits for close().
    bool value(json&& v, std::size_t cost) {
        const bool element = insideSplit();
        noteEntryStart();
        if (!spend(cost + slotCost())) return false;
        place(std::move(v));
        return element ? deliver() : true;
    }

    bool open(json&& container, std::size_t cost) {
        // An array on the way ends the path: memberOnPath_ still speaks of the key before that
        // array, so the parent must be checked to be an object. The root is on the path whenever
        // there is an array split.
        const bool onPath = split_ != nullptr && (stack_.empty() || (stack_.back()->is_object() && memberOnPath_));
        // Applies to objects and arrays directly under a root object. A root that is an array is
        // not split by entries and is kept whole, as are scalar members of the root.
        const bool rootMember = entries_ != nullptr && stack_.size() == 1 && stack_.back()->is_object();
        noteEntryStart();
        // Counts as nestingWithin does: with a limit of 1 the root opens on an empty stack, and a
        // container inside it finds one level open and is refused. It is needed for text read in
        // pieces, which cannot be scanned beforehand.
        if (maxDepth_ && stack_.size() >= *maxDepth_) {
            tooDeep_ = true;
            return false;
        }
        if (!spend(cost + slotCost())) return false;
        json* placed = place(std::move(container));
        stack_.push_back(placed);
        onPath_.push_back(onPath);
        // The stack already holds the new container, so its size less one is the number of keys
        // walked. An empty path gives 0 == 0 and splits a root array. If a repeated key opens a
        // second array at the path, that one is split too, with begin called again and the
        // numbering restarted.
        if (onPath && placed->is_array() && stack_.size() - 1 == split_->path.size()) {
            splitContainer_ = placed;
            index_ = 0;
            if (split_->begin) split_->begin();
        } else if (rootMember) {
            splitContainer_ = placed;
            if (entries_->begin) entries_->begin(rootMember_);
        }
        return true;
    }

    bool close() {
        // Must come before the pop. Once the split container is no longer marked, the test below
        // is about its parent, so closing it does not hand it out as an element; it stays in the
        // document, empty.
        if (stack_.back() == splitContainer_) splitContainer_ = nullptr;
        stack_.pop_back();
        onPath_.pop_back();
        return insideSplit() ? deliver() : true;
    }

    // Hands out the element just read; what it took is free again.
    bool deliver() {
        // One of the two splits is set whenever this runs, since nothing else marks a split
        // container. The index goes up after each element; an entry gets the root member's key and
        // its own key, which is empty for an entry of an array.
        const bool kept = split_ != nullptr ? split_->element(std::move(element_), index_++)
                                            : entries_->entry(rootMember_, entryKey_, std::move(element_));
        element_ = json();
        entryKey_.clear();
        // Goes back to the count from before the element began, so a long split array needs budget
        // for its largest element and not for the sum. If 1000 was kept and an element took 117,
        // the count returns from 1117 to 1000.
        kept_ = keptBeforeElement_;
        refused_ = !kept;
        return kept;
    }

    const JsonArraySplit* split_;
    const JsonEntrySplit* entries_;
    std::size_t budget_;
    std::optional<std::size_t> maxDepth_;
    bool tooDeep_ = false;
    // Bytes charged so far for what is still held; it falls again in deliver().
    std::size_t kept_ = 0;
    std::size_t keptBeforeElement_ = 0;
    json root_;
    // The open containers from the root to the innermost, pointing into root_ or element_. It
    // grows and shrinks in step with onPath_.
    std::vector<json*> stack_;
    std::vector<bool> onPath_;  // per open container: reached from the root through the path's keys
    // Where the value after the last key goes. It is used straight after key(), before a nested
    // object can set it again.
    json* member_ = nullptr;
    bool memberOnPath_ = false;
    json* splitContainer_ = nullptr;  // the split array, or the root member's object or array
    // The one element or entry of the split container being built. It is a field and not a local
    // because nested containers on the stack point into it until it is handed out.
    json element_;
    std::string rootMember_;  // the key of the root object's member being read
    std::string entryKey_;    // the key of the split object's entry being read
    bool entryStarted_ = false;
    std::size_t index_ = 0;
    std::optional<std::string> error_;
    bool refused_ = false;
    bool overBudget_ = false;
};

std::expected<nlohmann::json, JsonError> finishParse(DocumentBuilder& builder, bool parsed, std::size_t budget,
                                                     std::size_t maxDepth);

std::expected<nlohmann::json, JsonError> parseWithBudget(std::string_view text, const JsonArraySplit* split,
                                                         const JsonEntrySplit* entries, std::size_t maxBytes,
                                                         std::size_t maxDepth) {
    if (auto refused = checkBeforeParsing(text, maxBytes, maxDepth)) return std::unexpected(std::move(*refused));
    // The budget grows with the text, so a document of many tiny values is stopped while an
    // ordinary one of the same length fits; the floor leaves room for short texts.
    const std::size_t budget = kJsonMemoryFloorBytes + kJsonMemoryPerTextByte * text.size();
    DocumentBuilder builder(split, entries, budget);
    bool parsed = false;
    // Syntax errors come back as false through the builder's parse_error. The catch turns whatever
    // else the library throws into the same kind of error, so its exceptions do not reach the
    // caller.
    try {
        parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(JsonError{
            "The data is not valid JSON: " + withoutLibraryPrefix(error.what()), JsonError::Kind::invalidJson, {}});
    }
    return finishParse(builder, parsed, budget, maxDepth);
}

// The first callback to return false ends the parse, and its flag tells the reason; with no flag
// set, the parser itself found a syntax error. A document is moved out of the builder, which must
// not be used for it again.
std::expected<nlohmann::json, JsonError> finishParse(DocumentBuilder& builder, bool parsed, std::size_t budget,
                                                     std::size_t maxDepth) {
    if (parsed) return std::move(builder.document());
    if (builder.tooDeep())
        return std::unexpected(JsonError{"The JSON text is nested deeper than " + std::to_string(maxDepth) + " levels.",
                                         JsonError::Kind::invalidJson,
                                         {}});
    if (builder.overBudget())
        return std::unexpected(JsonError{"The JSON text holds too many values to be read: it would take more than " +
                                             std::to_string(budget) + " bytes of memory.",
                                         JsonError::Kind::tooLarge,
                                         {}});
    if (builder.refused())
        return std::unexpected(JsonError{"An element of the document was refused.", JsonError::Kind::dataCorrupted, {}});
    return std::unexpected(JsonError{"The data is not valid JSON: " + withoutLibraryPrefix(builder.error().value_or("")),
                                     JsonError::Kind::invalidJson,
                                     {}});
}

}  // namespace

std::expected<nlohmann::json, JsonError> parseJson(std::string_view text, std::size_t maxBytes, std::size_t maxDepth) {
    return parseWithBudget(text, nullptr, nullptr, maxBytes, maxDepth);
}

// Elements are handed out while the text is still being read, so an error can follow after some
// were delivered, for instance when the text is cut off near its end. The caller must be ready to
// drop them. A callback that returns false ends the parse with dataCorrupted.
std::expected<nlohmann::json, JsonError> parseJsonSplitting(std::string_view text, const JsonArraySplit& split,
                                                            std::size_t maxBytes, std::size_t maxDepth) {
    return parseWithBudget(text, &split, nullptr, maxBytes, maxDepth);
}

// The returned document still has the root's objects and arrays as members, but empty, because
// their entries went to the callback. Scalars directly under the root stay in the document.
std::expected<nlohmann::json, JsonError> parseJsonEntryByEntry(std::string_view text, const JsonEntrySplit& split,
                                                              std::size_t maxBytes, std::size_t maxDepth) {
    return parseWithBudget(text, nullptr, &split, maxBytes, maxDepth);
}

namespace {

// The text as a stream the parser pulls from, filled piece by piece; stops past maxBytes.
class PieceBuffer final : public std::streambuf {
public:
    PieceBuffer(const JsonTextReader& read, std::size_t maxBytes) : read_(read), maxBytes_(maxBytes) {}

    bool failed() const { return failed_; }
    bool tooLarge() const { return tooLarge_; }
    // Where a NUL byte was met (the text ends there for the parser, and is refused), if one was.
    std::optional<std::size_t> nulAt() const { return nulAt_; }

protected:
    // The parser asks for more here once the piece is used up. Each refusal sets a flag and looks
    // like the end of the text to the parser, so the caller must look at the flags before it
    // believes the parser's result. Once a flag is set the source is not read again.
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        if (failed_ || tooLarge_ || nulAt_) return traits_type::eof();
        const auto count = read_(buffer_.data(), buffer_.size());
        // A count larger than the buffer cannot be true of what was asked for, and using it would
        // run past the array, so it is treated like a failed read.
        if (!count || *count > buffer_.size()) {
            failed_ = true;
            return traits_type::eof();
        }
        if (*count == 0) return traits_type::eof();
        if (const void* nul = std::memchr(buffer_.data(), '\0', *count); nul != nullptr) {
            // The total still covers just the pieces before this one, which makes the offset one
            // into the whole text: after a first piece of 65536 bytes, a NUL at position 10 of the
            // next is at 65546.
            nulAt_ = total_ + static_cast<std::size_t>(static_cast<const char*>(nul) - buffer_.data());
            return traits_type::eof();
        }
        total_ += *count;
        // Checked before the piece is shown to the parser, so no byte of the piece that crosses
        // the limit is parsed.
        if (total_ > maxBytes_) {
            tooLarge_ = true;
            return traits_type::eof();
        }
        setg(buffer_.data(), buffer_.data(), buffer_.data() + *count);
        return traits_type::to_int_type(*gptr());
    }

private:
    // Held by reference, so the source function must outlive this buffer.
    const JsonTextReader& read_;
    const std::size_t maxBytes_;
    std::size_t total_ = 0;
    bool failed_ = false;
    bool tooLarge_ = false;
    std::optional<std::size_t> nulAt_;
    std::array<char, 64 * 1024> buffer_{};
};

JsonError tooLargeText(std::size_t maxBytes) {
    return JsonError{"The JSON text is larger than the limit of " + std::to_string(maxBytes) + " bytes.",
                     JsonError::Kind::tooLarge,
                     {}};
}

}  // namespace

std::expected<nlohmann::json, JsonError> parseJsonEntryByEntry(const JsonTextReader& read, std::size_t textBytes,
                                                              const JsonEntrySplit& split, std::size_t maxBytes,
                                                              std::size_t maxDepth) {
    // The given size serves for this early refusal and for the budget. The bytes that really
    // arrive are counted by the buffer, which applies the limit again.
    if (textBytes > maxBytes) return std::unexpected(tooLargeText(maxBytes));
    const std::size_t budget = kJsonMemoryFloorBytes + kJsonMemoryPerTextByte * textBytes;
    // The depth limit goes to the builder here, as the text is not at hand to be checked first.
    // Entries may therefore have been handed out before the nesting, a NUL byte or the size is
    // refused.
    DocumentBuilder builder(nullptr, &split, budget, maxDepth);
    // The buffer carries 64 KiB inside it, so it is put on the heap instead of the stack.
    auto pieces = std::make_unique<PieceBuffer>(read, maxBytes);
    std::istream stream(pieces.get());
    bool parsed = false;
    try {
        parsed = nlohmann::json::sax_parse(stream, &builder);
    } catch (const nlohmann::json::exception& error) {
        // When the buffer cut the text short, a parser error is just a consequence of that; it is
        // passed over so that the real cause is reported below.
        if (!pieces->failed() && !pieces->tooLarge() && !pieces->nulAt())
            return std::unexpected(JsonError{
                "The data is not valid JSON: " + withoutLibraryPrefix(error.what()), JsonError::Kind::invalidJson, {}});
    }
    // These three checks come before the parser's own result, even a good one. If a read fails
    // after a complete "{}", the parser sees a finished text and succeeds, yet the rest of the
    // input is unknown.
    if (pieces->tooLarge()) return std::unexpected(tooLargeText(maxBytes));
    if (pieces->nulAt()) return std::unexpected(nulByteAt(*pieces->nulAt()));
    if (pieces->failed())
        return std::unexpected(JsonError{"The JSON text could not be read.", JsonError::Kind::dataCorrupted, {}});
    return finishParse(builder, parsed, budget, maxDepth);
}

std::expected<std::string, JsonError> encodeJson(const nlohmann::json& value, bool /*sortedKeys*/, bool pretty) {
    // nlohmann::json keeps object keys in a std::map, so every object is written in byte order of
    // its keys whatever the caller asks; "/" is never escaped.
    if (!encodable(value)) {
        // The second walk repeats the search to learn the place, which costs time just for values
        // that cannot be encoded.
        JsonError error;
        checkEncodable(value, {}, error);
        return std::unexpected(std::move(error));
    }
    try {
        return value.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& thrown) {
        return std::unexpected(JsonError{"The value cannot be encoded as JSON: " + withoutLibraryPrefix(thrown.what()),
                                         JsonError::Kind::notEncodable,
                                         {}});
    }
}

// Gives the shape that JsonReader::singleCase reads back, an object whose one key names the case:
// "a" with the payload {} becomes {"a": {}}.
nlohmann::json jsonSingleCase(std::string_view caseName, nlohmann::json payload) {
    nlohmann::json object = nlohmann::json::object();
    object[std::string(caseName)] = std::move(payload);
    return object;
}

// The two numeric encodings yield a number and ISO 8601 yields a string, which is what decodeDate
// expects for each of them.
nlohmann::json encodeDate(double secondsSince1970, DateEncoding encoding) {
    switch (encoding) {
        case DateEncoding::secondsSince2001: return since2001From1970(secondsSince1970);
        case DateEncoding::secondsSince1970: return secondsSince1970;
        case DateEncoding::iso8601:
            // A non-finite instant stays a number so that encoding reports it.
            if (!std::isfinite(secondsSince1970)) return secondsSince1970;
            return formatISO8601(secondsSince1970, false);
    }
    return secondsSince1970;
}

// An empty path leaves the place out of the error, which lets callers try without building one.
// The kinds differ by cause: a value of the wrong type is a typeMismatch, while a string that does
// not parse as a date, including one with fractional seconds, is dataCorrupted.
std::expected<double, JsonError> decodeDate(const nlohmann::json& value, DateEncoding encoding, std::string_view path) {
    if (encoding == DateEncoding::iso8601) {
        if (!value.is_string()) return std::unexpected(json_detail::typeMismatch("String", value, path));
        if (auto parsed = parseISO8601(value.get_ref<const std::string&>(), FractionalSeconds::forbidden))
            return *parsed;
        return std::unexpected(JsonError{"Expected date string to be ISO8601-formatted" + at(path) + ".",
                                         JsonError::Kind::dataCorrupted, std::string(path)});
    }
    // Integers are accepted as well as fractions and converted to double, so a whole number of
    // seconds needs no decimal point.
    if (!value.is_number()) return std::unexpected(json_detail::typeMismatch("Double", value, path));
    const double number = value.get<double>();
    return encoding == DateEncoding::secondsSince2001 ? since1970From2001(number) : number;
}

// An object's text, with the text of each member's key and value in the order written.
struct JsonReader::TextObject {
    // A slice of the caller's text, not a copy, as are the members below.
    std::string_view text;
    // Repeated keys are all kept, in order; lastMemberText picks among them. Keys are without
    // their quotes, values are raw JSON with strings still quoted.
    std::vector<std::pair<std::string_view, std::string_view>> members;
    // Filled on first need from const methods and without a lock, so calls on one reader that may
    // fill it must not overlap between threads.
    mutable std::optional<nlohmann::json> document;
};

// The reader keeps a pointer to the value, so the value must outlive it and stay where it is.
std::expected<JsonReader, JsonError> JsonReader::of(const nlohmann::json& value, DateEncoding dates, std::string path) {
    if (!value.is_object()) return std::unexpected(json_detail::typeMismatch("Dictionary", value, path));
    return JsonReader(&value, dates, std::move(path));
}

namespace {

// Within text already checked as JSON, so that every step may take its shape for granted.
std::size_t checkedSpace(std::string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t')) ++at;
    return at;
}

}  // namespace

// The overload below reads one value and leaves what follows to its caller. Here the text must be
// that value and nothing more, so anything left over is an error.
std::expected<JsonReader, JsonError> JsonReader::ofText(std::string_view text, DateEncoding dates, std::string path) {
    JsonPullReader reader(text);
    auto read = ofText(reader, dates, std::move(path));
    if (read && !reader.atEnd()) return std::unexpected(*reader.error());
    return read;
}

std::expected<JsonReader, JsonError> JsonReader::ofText(JsonPullReader& reader, DateEncoding dates, std::string path) {
    // The kind must be taken before readRaw, which moves the reader past the value.
    const bool isObject = reader.peek() == JsonPullReader::Kind::object;
    std::string_view text;
    if (!reader.readRaw(text)) return std::unexpected(*reader.error());
    // The value is decoded just to learn its kind for the message; a successful read still ends in
    // an error.
    if (!isObject) {
        auto value = readTextValue(text);
        if (!value) return std::unexpected(std::move(value.error()));
        return std::unexpected(json_detail::typeMismatch("Dictionary", *value, path));
    }
    return ofCheckedText(text, dates, std::move(path));
}

// Slices an object into members without building values. The text must already have been checked
// to be one whole object: the loop indexes it without bounds tests and relies on the closing brace
// to stop.
JsonReader JsonReader::ofCheckedText(std::string_view text, DateEncoding dates, std::string path) {
    auto object = std::make_shared<TextObject>();
    object->text = text;
    object->members.reserve(16);
    bool escapedKey = false;
    std::size_t at = checkedSpace(text, checkedSpace(text, 0) + 1);  // past the opening brace
    while (text[at] == '"') {
        const std::size_t keyEnd = jsonValueEnd(text, at);
        // The end lies one past the closing quote, so two quotes come off the length. In {"a": 1}
        // the key starts at 1 and ends at 4, which gives one character from position 2; the colon
        // is at 4 and the value at 6.
        const std::string_view key = text.substr(at + 1, keyEnd - at - 2);
        at = checkedSpace(text, checkedSpace(text, keyEnd) + 1);  // past the colon
        const std::size_t valueEnd = jsonValueEnd(text, at);
        if (key.find('\\') == std::string_view::npos)
            object->members.emplace_back(key, text.substr(at, valueEnd - at));
        else
            escapedKey = true;
        // After a value comes a comma or the closing brace, and anything but a comma ends the
        // loop. An empty object does not enter it, as the first character after the brace is not a
        // quote.
        at = checkedSpace(text, valueEnd);
        if (text[at] != ',') break;
        at = checkedSpace(text, at + 1);
    }
    if (escapedKey) {
        // A key written with escapes is found by what it means: such an object is read as a document.
        object->document = JsonPullReader(text).readDocument();
        // The pointer leads into the shared TextObject on the heap, so it stays good when the
        // shared pointer is moved into the reader, which then keeps the document alive.
        const nlohmann::json* document = &*object->document;
        return JsonReader(document, dates, std::move(path), std::move(object));
    }
    return JsonReader(nullptr, dates, std::move(path), std::move(object));
}

// For the text of a member cut out by ofCheckedText, which was checked along with its object and
// is not checked again. A value that is no object is decoded so that the error can name its kind.
std::expected<JsonReader, JsonError> JsonReader::ofMemberText(std::string_view text, DateEncoding dates,
                                                              std::string path) {
    if (checkedSpace(text, 0) < text.size() && text[checkedSpace(text, 0)] == '{')
        return ofCheckedText(text, dates, std::move(path));
    auto value = readTextValue(text);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::unexpected(json_detail::typeMismatch("Dictionary", *value, path));
}

const nlohmann::json& JsonReader::document() const {
    if (!readsText()) return *object_;
    // The first call pays for a full parse and later ones reuse it. Lookups that work on member
    // text do not come here.
    if (!text_->document) text_->document = JsonPullReader(text_->text).readDocument();
    return *text_->document;  // the text was read whole once already, so it reads again
}

const nlohmann::json& JsonReader::json() const { return document(); }

// Searches from the end so that the last of several equal keys wins, as in a parsed document: for
// {"a":1,"a":2} the key a gives "2". The search is linear in the number of members.
std::optional<std::string_view> JsonReader::lastMemberText(std::string_view key) const {
    const auto& members = text_->members;
    for (auto member = members.rbegin(); member != members.rend(); ++member)
        if (member->first == key) return member->second;
    return std::nullopt;
}

std::optional<std::string_view> JsonReader::findText(std::string_view key) const {
    const std::optional<std::string_view> text = lastMemberText(key);
    // The slice has no space around it, so comparing four letters is enough, and a string "null"
    // still has its quotes and does not match. The last member decides: {"a":1,"a":null} counts as
    // having no value.
    if (!text || *text == "null") return std::nullopt;
    return text;
}

bool JsonReader::has(std::string_view key) const {
    return readsText() ? findText(key).has_value() : find(key) != nullptr;
}

// Unlike has(), this is true for a key whose value is null; singleCase counts keys by it.
bool JsonReader::contains(std::string_view key) const {
    return readsText() ? lastMemberText(key).has_value() : object_->contains(key);
}

bool JsonReader::readTextString(std::string_view text, std::string& out) {
    // The first character settles whether it is a string, so text of another kind is turned away
    // without setting up a reader. False therefore means either another kind or a string that
    // could not be read.
    if (text.empty() || text.front() != '"') return false;
    JsonPullReader reader(text);
    return reader.readString(out);
}

std::expected<nlohmann::json, JsonError> JsonReader::readTextValue(std::string_view text) {
    JsonPullReader reader(text);
    std::optional<nlohmann::json> value = reader.readDocument();
    if (!value) return std::unexpected(*reader.error());
    return std::move(*value);
}

// A missing key and a null value both give nullptr; callers that must tell them apart use
// present(). The result points into the document and is good as long as that is.
const nlohmann::json* JsonReader::find(std::string_view key) const {
    const nlohmann::json& object = document();
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

namespace {

JsonError missingKey(std::string_view key, const std::string& path) {
    return JsonError{"The required key \"" + std::string(key) + "\" is missing" + at(path) + ".",
                     JsonError::Kind::keyNotFound, path};
}

JsonError nullKey(std::string_view key, const std::string& path) {
    return JsonError{"The required key \"" + std::string(key) + "\" is null" + at(path) + ".",
                     JsonError::Kind::valueNotFound, path};
}

}  // namespace

// For readers on a document; presentText is the counterpart for text, with the same two errors. A
// missing key is keyNotFound and a null is valueNotFound, and the path is built just when one of
// them is returned.
std::expected<const nlohmann::json*, JsonError> JsonReader::present(std::string_view key) const {
    const auto found = object_->find(key);
    if (found != object_->end() && !found->is_null()) return &*found;
    if (found == object_->end()) return std::unexpected(missingKey(key, joinPath(path_, key)));
    return std::unexpected(nullKey(key, joinPath(path_, key)));
}

std::expected<std::string_view, JsonError> JsonReader::presentText(std::string_view key) const {
    const std::optional<std::string_view> text = lastMemberText(key);
    if (text && *text != "null") return *text;
    if (!text) return std::unexpected(missingKey(key, joinPath(path_, key)));
    return std::unexpected(nullKey(key, joinPath(path_, key)));
}

std::expected<double, JsonError> JsonReader::date(std::string_view key, DateEncoding encoding) const {
    // Holds the value decoded from text for the whole call, because the pointer below may refer to
    // it.
    nlohmann::json read;
    const nlohmann::json* value = nullptr;
    if (readsText()) {
        auto text = presentText(key);
        if (!text) return std::unexpected(std::move(text.error()));
        auto decoded = readTextValue(*text);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        read = std::move(*decoded);
        value = &read;
    } else {
        auto found = present(key);
        if (!found) return std::unexpected(std::move(found.error()));
        value = *found;
    }
    // The first try passes no path, so a good date costs no string building. Decoding the same
    // value again fails in the same way, this time with the place in the message.
    if (auto decoded = decodeDate(*value, encoding)) return decoded;
    return decodeDate(*value, encoding, joinPath(path_, key));  // the fault, named
}

// A missing key or a null gives an empty optional; a value of the wrong kind or a malformed date
// is still an error.
std::expected<std::optional<double>, JsonError> JsonReader::optionalDate(std::string_view key,
                                                                         DateEncoding encoding) const {
    nlohmann::json read;
    const nlohmann::json* value = nullptr;
    if (readsText()) {
        const std::optional<std::string_view> text = findText(key);
        if (!text) return std::optional<double>{};
        auto decoded = readTextValue(*text);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        read = std::move(*decoded);
        value = &read;
    } else {
        value = find(key);
        if (value == nullptr) return std::optional<double>{};
    }
    auto decoded = decodeDate(*value, encoding);
    if (!decoded) decoded = decodeDate(*value, encoding, joinPath(path_, key));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return std::optional<double>(*decoded);
}

// The child carries the extended path, so errors inside it name the full place. In text mode it
// slices the same text again; otherwise it points at the value inside this reader's document and
// takes no share in it, so the document must outlive the child.
std::expected<JsonReader, JsonError> JsonReader::object(std::string_view key) const {
    if (readsText()) {
        auto text = presentText(key);
        if (!text) return std::unexpected(std::move(text.error()));
        return ofMemberText(*text, dates_, joinPath(path_, key));
    }
    auto value = present(key);
    if (!value) return std::unexpected(std::move(value.error()));
    return of(**value, dates_, joinPath(path_, key));
}

std::expected<std::optional<JsonReader>, JsonError> JsonReader::optionalObject(std::string_view key) const {
    // The error is a placeholder that lets the variable be declared before the branches; each of
    // them either returns or assigns a real result.
    std::expected<JsonReader, JsonError> reader = std::unexpected(JsonError{});
    if (readsText()) {
        const std::optional<std::string_view> text = findText(key);
        if (!text) return std::optional<JsonReader>{};
        reader = ofMemberText(*text, dates_, joinPath(path_, key));
    } else {
        const nlohmann::json* value = find(key);
        if (value == nullptr) return std::optional<JsonReader>{};
        reader = of(*value, dates_, joinPath(path_, key));
    }
    if (!reader) return std::unexpected(std::move(reader.error()));
    return std::optional<JsonReader>(std::move(*reader));
}

// Reads an object in which exactly one of the given names is a key. With the names a and b,
// {"b":{}} yields index 1, while {} and an object with both are refused. Keys outside the list are
// not counted.
std::expected<JsonCase, JsonError> JsonReader::singleCase(std::span<const std::string_view> caseNames) const {
    std::optional<std::size_t> chosen;
    std::size_t count = 0;
    for (std::size_t i = 0; i < caseNames.size(); ++i) {
        if (contains(caseNames[i])) {
            ++count;
            chosen = i;
        }
    }
    // Past this point chosen is set and its key is known to be present, which the lookups below
    // depend on. A payload of null passes this test but then fails as a type mismatch, because it
    // is not an object.
    if (count != 1)
        return std::unexpected(
            JsonError{std::string(kInvalidNumberOfKeysMessage), JsonError::Kind::typeMismatch, path_});
    const std::string_view name = caseNames[*chosen];
    auto reader = readsText() ? ofMemberText(*lastMemberText(name), dates_, joinPath(path_, name))
                              : of(object_->at(std::string(name)), dates_, joinPath(path_, name));
    if (!reader) return std::unexpected(std::move(reader.error()));
    return JsonCase{*chosen, name, std::move(*reader)};
}

// A missing, null or mistyped version returns the error of required() unchanged. With an empty
// list of known versions each number is refused.
std::expected<std::int64_t, JsonError> JsonReader::schemaVersion(std::span<const std::int64_t> known,
                                                                 std::string_view key) const {
    auto version = required<std::int64_t>(key);
    if (!version) return version;
    for (const std::int64_t supported : known)
        if (supported == *version) return version;
    const std::string path = joinPath(path_, key);
    return std::unexpected(JsonError{"Unsupported schema version " + std::to_string(*version) + at(path) + ".",
                                     JsonError::Kind::unsupportedSchemaVersion, path});
}

// With a sink the member is written straight away, so members appear in the order of the calls and
// the key must go out just before its value. Without one it goes into object_, where a repeated
// key replaces the earlier value.
JsonWriter& JsonWriter::date(std::string_view key, double secondsSince1970, DateEncoding encoding) {
    if (sink_) {
        sink_->key(key);
        sink_->json(encodeDate(secondsSince1970, encoding));
        return *this;
    }
    object_[std::string(key)] = encodeDate(secondsSince1970, encoding);
    return *this;
}

}  // namespace tandrel
