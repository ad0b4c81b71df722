#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/CanonicalJsonSink.h"
#include "base/JsonError.h"

namespace tandrel {

// JSON coding for stored and sent records, on nlohmann-json.
//
// Conventions: keys are the field names; an absent optional is left out and a null reads as
// absent; a required key must be present and not null; unknown keys are ignored; enumerations are
// their raw text; an enumeration with payloads is an object with exactly one case key holding an
// object of the payload; stored records carry a schemaVersion that is refused when unknown. Each
// codec chooses how instants (doubles of seconds since 1970) are written.
//
// A record type takes part by providing
//     static std::expected<Record, JsonError> fromJson(const JsonReader& reader);
//     void toJson(JsonWriter& writer) const;
// and a plain enumeration by specialising JsonEnumCases (see below).

inline constexpr std::string_view kInvalidNumberOfKeysMessage = "Invalid number of keys found, expected one.";
inline constexpr std::size_t kDefaultJsonMaxBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kDefaultJsonMaxDepth = 512;

// The memory a parsed document may take: a floor, and so many bytes for each byte of its text.
// What is read is counted as it is built, and text that would go past it is refused (tooLarge),
// so a parse never holds more than this beside the text, however small its values are.
inline constexpr std::size_t kJsonMemoryFloorBytes = 1024 * 1024;
inline constexpr std::size_t kJsonMemoryPerTextByte = 8;

// Parses JSON text, refusing more than maxBytes, nesting deeper than maxDepth, or a document
// that would take more memory than the budget above. The text may begin with a UTF-8 byte-order
// mark (which some servers put before their answers) and may hold no NUL byte anywhere, as
// JsonPullReader reads it.
std::expected<nlohmann::json, JsonError> parseJson(std::string_view text, std::size_t maxBytes = kDefaultJsonMaxBytes,
                                                   std::size_t maxDepth = kDefaultJsonMaxDepth);
// One array inside a JSON document that parseJsonSplitting hands out element by element instead
// of keeping: the array reached from the root object through the object keys `path`.
struct JsonArraySplit {
    std::vector<std::string_view> path;
    // Called where such an array starts (again, where a repeated key reaches it once more).
    std::function<void()> begin;
    // Each element as a document of its own, with its index, as soon as it is read; false stops
    // the parse, which then fails.
    std::function<bool(nlohmann::json&& element, std::size_t index)> element;
};

// parseJson, except that the elements of the split array are handed out as they are read and
// not kept: that array is empty in the result (which holds, as parseJson's would, the last value
// of a repeated key). Only one element is held at a time, and each is read while its bytes are
// still close at hand; the memory budget counts what is kept and the element being read.
std::expected<nlohmann::json, JsonError> parseJsonSplitting(std::string_view text, const JsonArraySplit& split,
                                                            std::size_t maxBytes = kDefaultJsonMaxBytes,
                                                            std::size_t maxDepth = kDefaultJsonMaxDepth);

// The members of a root object that parseJsonEntryByEntry hands out entry by entry instead of
// keeping: each member that holds an object or an array is read one entry (a member of that object,
// an element of that array) at a time.
struct JsonEntrySplit {
    // Called where a member's object or array starts (again, where a repeated key reaches it once more).
    std::function<void(std::string_view member)> begin;
    // Each entry as a document of its own, with the root member it belongs to and its key (empty for
    // an array's element), as soon as it is read; false stops the parse, which then fails.
    std::function<bool(std::string_view member, std::string_view key, nlohmann::json&& value)> entry;
};

// parseJson, except that the entries of the root object's objects and arrays are handed out as
// they are read and not kept: those objects and arrays are empty in the result, which still shows
// what each member holds (the last value of a repeated key, as parseJson's would). Only one entry
// is held at a time; the memory budget counts what is kept and the entry being read.
std::expected<nlohmann::json, JsonError> parseJsonEntryByEntry(std::string_view text, const JsonEntrySplit& split,
                                                              std::size_t maxBytes = kDefaultJsonMaxBytes,
                                                              std::size_t maxDepth = kDefaultJsonMaxDepth);

// Compact (or indented) UTF-8 text with keys in byte order and "/" unescaped. Fails, naming the
// place, on a NaN or infinite number and on text that is not valid UTF-8, rather than writing null.
std::expected<std::string, JsonError> encodeJson(const nlohmann::json& value, bool sortedKeys = true,
                                                 bool pretty = false);

namespace json_detail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

// Values that hold no other values (decoded without a path of their own).
template <class T>
concept IsLeaf = !JsonDecodableRecord<T> && !IsVector<T>::value && !IsStringMap<T>::value;

std::string joinPath(std::string_view path, std::string_view key);
std::string indexPath(std::string_view path, std::size_t index);
JsonError typeMismatch(std::string_view expected, const nlohmann::json& found, std::string_view path);
const char* kindName(const nlohmann::json& value);
}  // namespace json_detail

// Reads one JSON object: a document's (keep the JSON alive while reading), or one written as text
// (keep the text alive while reading). A reader over text decodes each value straight from its
// text when it is asked for, so a record is read from a large file without a document of it; it
// answers exactly as a reader over the document of that text would (a repeated key keeps its last
// value), and makes that document only when asked for it (json(), find()).
class JsonPullReader;

class JsonReader {
public:
    // Fails with typeMismatch when the value is not an object.
    static std::expected<JsonReader, JsonError> of(const nlohmann::json& value,
                                                   DateEncoding dates = DateEncoding::secondsSince2001,
                                                   std::string path = {});
    // The same over the text of one JSON value; fails with invalidJson when it is no JSON.
    static std::expected<JsonReader, JsonError> ofText(std::string_view text,
                                                       DateEncoding dates = DateEncoding::secondsSince2001,
                                                       std::string path = {});
    // The same over the next value of a pull reader, read (and checked) once; the reader's text
    // must outlive this one.
    static std::expected<JsonReader, JsonError> ofText(JsonPullReader& reader,
                                                       DateEncoding dates = DateEncoding::secondsSince2001,
                                                       std::string path = {});

    const nlohmann::json& json() const;
    const std::string& path() const { return path_; }
    DateEncoding dateEncoding() const { return dates_; }

    // The value under key, or nullptr when the key is absent or its value is null.
    const nlohmann::json* find(std::string_view key) const;
    bool has(std::string_view key) const;
    // Whether the key is there at all, null or not.
    bool contains(std::string_view key) const;

    // A required value: a missing key fails with keyNotFound, null with valueNotFound.
    template <class T>
    std::expected<T, JsonError> required(std::string_view key) const {
        if (readsText()) {
            auto text = presentText(key);
            if (!text) return std::unexpected(std::move(text.error()));
            return decodeMemberText<T>(*text, key);
        }
        auto value = present(key);
        if (!value) return std::unexpected(std::move(value.error()));
        return decodeMember<T>(**value, key);
    }

    // An optional value: absent or null gives no value; a value of the wrong type still fails.
    template <class T>
    std::expected<std::optional<T>, JsonError> optional(std::string_view key) const {
        std::expected<T, JsonError> decoded = std::unexpected(JsonError{});
        if (readsText()) {
            const std::optional<std::string_view> text = findText(key);
            if (!text) return std::optional<T>{};
            decoded = decodeMemberText<T>(*text, key);
        } else {
            const nlohmann::json* value = find(key);
            if (value == nullptr) return std::optional<T>{};
            decoded = decodeMember<T>(*value, key);
        }
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        return std::optional<T>(std::move(*decoded));
    }

    // An instant (seconds since 1970) written with this reader's date encoding or the one given.
    std::expected<double, JsonError> date(std::string_view key) const { return date(key, dates_); }
    std::expected<double, JsonError> date(std::string_view key, DateEncoding encoding) const;
    std::expected<std::optional<double>, JsonError> optionalDate(std::string_view key) const {
        return optionalDate(key, dates_);
    }
    std::expected<std::optional<double>, JsonError> optionalDate(std::string_view key, DateEncoding encoding) const;

    // A nested object, read with the same date encoding.
    std::expected<JsonReader, JsonError> object(std::string_view key) const;
    std::expected<std::optional<JsonReader>, JsonError> optionalObject(std::string_view key) const;

    // An enumeration with payloads: exactly one of caseNames must be a key here (keys that name no
    // case are ignored), otherwise this fails with "Invalid number of keys found, expected one.".
    // The value under the case key must be an object; it comes back as the case's payload.
    std::expected<JsonCase, JsonError> singleCase(std::span<const std::string_view> caseNames) const;
    std::expected<JsonCase, JsonError> singleCase(std::initializer_list<std::string_view> caseNames) const;

    // Reads the required integer "schemaVersion" and refuses a version not in `known`.
    std::expected<std::int64_t, JsonError> schemaVersion(std::span<const std::int64_t> known,
                                                         std::string_view key = "schemaVersion") const;
    std::expected<std::int64_t, JsonError> schemaVersion(std::initializer_list<std::int64_t> known,
                                                         std::string_view key = "schemaVersion") const {
        return schemaVersion(std::span<const std::int64_t>(known.begin(), known.size()), key);
    }

    // Decodes any supported value (used for elements of arrays and maps, and by record types).
    template <class T>
    std::expected<T, JsonError> decodeValue(const nlohmann::json& value, const std::string& path) const;

private:
    // The value under `key` here. A value that holds no other values needs its path only to name
    // a fault, so the path is put together only then.
    template <class T>
    std::expected<T, JsonError> decodeMember(const nlohmann::json& value, std::string_view key) const {
        if constexpr (json_detail::IsLeaf<T>) {
            static const std::string noPath;
            auto decoded = decodeValue<T>(value, noPath);
            if (decoded) return decoded;
        }
        return decodeValue<T>(value, json_detail::joinPath(path_, key));
    }

    // The same for a member's value as it stands in the text.
    template <class T>
    std::expected<T, JsonError> decodeMemberText(std::string_view text, std::string_view key) const {
        if constexpr (JsonDecodableRecord<T>) {
            auto reader = ofMemberText(text, dates_, json_detail::joinPath(path_, key));
            if (!reader) return std::unexpected(std::move(reader.error()));
            return T::fromJson(*reader);
        } else {
            if constexpr (std::is_same_v<T, std::string>) {
                std::string out;
                if (readTextString(text, out)) return out;
                // Not a string: the value's document names the fault.
            }
            auto value = readTextValue(text);
            if (!value) return std::unexpected(std::move(value.error()));
            return decodeMember<T>(*value, key);
        }
    }

    struct TextObject;

    JsonReader(const nlohmann::json* object, DateEncoding dates, std::string path,
               std::shared_ptr<const TextObject> text = nullptr)
        : object_(object), dates_(dates), path_(std::move(path)), text_(std::move(text)) {}
    bool readsText() const { return object_ == nullptr; }
    // Over the text of an object already checked as JSON (a member of one this reader read).
    static JsonReader ofCheckedText(std::string_view text, DateEncoding dates, std::string path);
    // Over a member's text: a reader when it is an object, else the fault as `of` names it.
    static std::expected<JsonReader, JsonError> ofMemberText(std::string_view text, DateEncoding dates,
                                                             std::string path);
    std::expected<const nlohmann::json*, JsonError> present(std::string_view key) const;
    // Over text: the text of the value under `key`, as present and find answer for a document.
    std::expected<std::string_view, JsonError> presentText(std::string_view key) const;
    std::optional<std::string_view> findText(std::string_view key) const;
    std::optional<std::string_view> lastMemberText(std::string_view key) const;
    // The object's document (over text, made at the first call and kept).
    const nlohmann::json& document() const;
    static bool readTextString(std::string_view text, std::string& out);
    static std::expected<nlohmann::json, JsonError> readTextValue(std::string_view text);

    const nlohmann::json* object_;  // null while reading text
    DateEncoding dates_;
    std::string path_;
    std::shared_ptr<const TextObject> text_;
};

// The case found by JsonReader::singleCase.
struct JsonCase {
    std::size_t index;  // into the case names
    std::string_view name;
    JsonReader payload;
};

inline std::expected<JsonCase, JsonError> JsonReader::singleCase(
    std::initializer_list<std::string_view> caseNames) const {
    return singleCase(std::span<const std::string_view>(caseNames.begin(), caseNames.size()));
}

// Builds one JSON object. Absent optionals are left out.
//
// A writer made over a CanonicalJsonSink writes the object's canonical text into the sink
// instead (the caller opens and closes the object there); its json() then stays null.
class JsonWriter {
public:
    explicit JsonWriter(DateEncoding dates = DateEncoding::secondsSince2001)
        : object_(nlohmann::json::object()), dates_(dates) {}
    JsonWriter(CanonicalJsonSink& sink, DateEncoding dates) : dates_(dates), sink_(&sink) {}

    DateEncoding dateEncoding() const { return dates_; }
    const nlohmann::json& json() const& { return object_; }
    nlohmann::json json() && { return std::move(object_); }

    template <class T>
    JsonWriter& set(std::string_view key, const T& value) {
        if (sink_) {
            sink_->key(key);
            writeValue(value);
            return *this;
        }
        object_[std::string(key)] = encodeValue(value);
        return *this;
    }
    template <class T>
    JsonWriter& set(std::string_view key, const std::optional<T>& value) {
        if (value) set(key, *value);
        return *this;
    }
    JsonWriter& set(std::string_view key, const char* value) { return set(key, std::string_view(value)); }

    JsonWriter& date(std::string_view key, double secondsSince1970) { return date(key, secondsSince1970, dates_); }
    JsonWriter& date(std::string_view key, double secondsSince1970, DateEncoding encoding);
    JsonWriter& date(std::string_view key, const std::optional<double>& secondsSince1970) {
        if (secondsSince1970) date(key, *secondsSince1970);
        return *this;
    }
    JsonWriter& date(std::string_view key, const std::optional<double>& secondsSince1970, DateEncoding encoding) {
        if (secondsSince1970) date(key, *secondsSince1970, encoding);
        return *this;
    }

    template <class T>
    nlohmann::json encodeValue(const T& value) const {
        if constexpr (std::is_same_v<T, nlohmann::json>) {
            return value;
        } else if constexpr (std::is_same_v<T, bool>) {
            return value;
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
            return std::string(value);
        } else if constexpr (JsonEnum<T>) {
            return std::string(enumRawValue(value));
        } else if constexpr (std::is_arithmetic_v<T>) {
            return value;
        } else if constexpr (JsonEncodableRecord<T>) {
            JsonWriter nested(dates_);
            value.toJson(nested);
            return std::move(nested).json();
        } else if constexpr (json_detail::IsVector<T>::value) {
            nlohmann::json array = nlohmann::json::array();
            for (const auto& element : value) array.push_back(encodeValue(element));
            return array;
        } else if constexpr (json_detail::IsStringMap<T>::value) {
            nlohmann::json object = nlohmann::json::object();
            for (const auto& [key, element] : value) object[key] = encodeValue(element);
            return object;
        } else {
            return nlohmann::json(value);  // types with their own nlohmann to_json (UUIDs)
        }
    }

    // The canonical text of what encodeValue gives, written into the sink (sink writers only).
    template <class T>
    void writeValue(const T& value) const {
        if constexpr (std::is_same_v<T, nlohmann::json>) {
            sink_->json(value);
        } else if constexpr (std::is_same_v<T, bool>) {
            sink_->boolean(value);
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
            sink_->string(value);
        } else if constexpr (JsonEnum<T>) {
            sink_->string(enumRawValue(value));
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            sink_->integer(value);
        } else if constexpr (std::is_integral_v<T>) {
            sink_->unsignedInteger(value);
        } else if constexpr (std::is_floating_point_v<T>) {
            sink_->number(static_cast<double>(value));
        } else if constexpr (JsonEncodableRecord<T>) {
            JsonWriter nested(*sink_, dates_);
            sink_->beginObject();
            value.toJson(nested);
            sink_->endObject();
        } else if constexpr (json_detail::IsVector<T>::value) {
            sink_->beginArray();
            for (const auto& element : value) {
                sink_->element();
                writeValue(element);
            }
            sink_->endArray();
        } else if constexpr (json_detail::IsStringMap<T>::value) {
            sink_->beginObject();
            for (const auto& [key, element] : value) {
                sink_->key(key);
                writeValue(element);
            }
            sink_->endObject();
        } else {
            sink_->json(nlohmann::json(value));
        }
    }

private:
    nlohmann::json object_;
    DateEncoding dates_;
    CanonicalJsonSink* sink_ = nullptr;
};

// An enumeration case with payloads: {"caseName": payload}.
nlohmann::json jsonSingleCase(std::string_view caseName, nlohmann::json payload = nlohmann::json::object());

// Instants as JSON values under a date encoding.
nlohmann::json encodeDate(double secondsSince1970, DateEncoding encoding);
std::expected<double, JsonError> decodeDate(const nlohmann::json& value, DateEncoding encoding,
                                            std::string_view path = {});

// Whole records.
template <JsonDecodableRecord R>
std::expected<R, JsonError> decodeRecord(const nlohmann::json& value, DateEncoding dates) {
    auto reader = JsonReader::of(value, dates);
    if (!reader) return std::unexpected(std::move(reader.error()));
    return R::fromJson(*reader);
}

template <JsonDecodableRecord R>
std::expected<R, JsonError> decodeRecordText(std::string_view text, DateEncoding dates,
                                             std::size_t maxBytes = kDefaultJsonMaxBytes) {
    auto parsed = parseJson(text, maxBytes);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return decodeRecord<R>(*parsed, dates);
}

template <JsonEncodableRecord R>
nlohmann::json encodeRecord(const R& record, DateEncoding dates) {
    JsonWriter writer(dates);
    record.toJson(writer);
    return std::move(writer).json();
}

template <JsonEncodableRecord R>
std::expected<std::string, JsonError> encodeRecordText(const R& record, DateEncoding dates, bool pretty = false) {
    return encodeJson(encodeRecord(record, dates), true, pretty);
}

// ---- implementation of JsonReader::decodeValue ----

template <class T>
std::expected<T, JsonError> JsonReader::decodeValue(const nlohmann::json& value, const std::string& path) const {
    using json_detail::typeMismatch;
    if constexpr (std::is_same_v<T, nlohmann::json>) {
        return value;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) return std::unexpected(typeMismatch("Bool", value, path));
        return value.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) return std::unexpected(typeMismatch("String", value, path));
        return value.get<std::string>();
    } else if constexpr (JsonEnum<T>) {
        if (!value.is_string()) return std::unexpected(typeMismatch("String", value, path));
        const auto& raw = value.get_ref<const std::string&>();
        if (auto member = enumFromRawValue<T>(raw)) return *member;
        return std::unexpected(JsonError{"Cannot initialize " + std::string(JsonEnumCases<T>::typeName) +
                                             " from invalid String value " + raw +
                                             (path.empty() ? std::string() : " (at " + path + ")") + ".",
                                         JsonError::Kind::dataCorrupted, path});
    } else if constexpr (std::is_integral_v<T>) {
        auto outOfRange = [&] {
            return JsonError{"Parsed JSON number <" + value.dump() + "> does not fit the integer type.",
                             JsonError::Kind::dataCorrupted, path};
        };
        if (value.is_number_unsigned()) {
            const auto n = value.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::unexpected(outOfRange());
            return static_cast<T>(n);
        }
        if (value.is_number_integer()) {
            const auto n = value.get<std::int64_t>();
            if (!std::in_range<T>(n)) return std::unexpected(outOfRange());
            return static_cast<T>(n);
        }
        if (value.is_number_float()) {
            // A whole number written with a fraction part ("5.0") is accepted, as an integer.
            const double d = value.get<double>();
            const double limit = std::ldexp(1.0, std::numeric_limits<T>::digits);  // exclusive
            const double lowest = std::is_signed_v<T> ? -limit : 0.0;
            if (!std::isfinite(d) || d != std::trunc(d) || d < lowest || d >= limit)
                return std::unexpected(outOfRange());
            return static_cast<T>(d);
        }
        return std::unexpected(typeMismatch("Int", value, path));
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!value.is_number()) return std::unexpected(typeMismatch("Double", value, path));
        return value.get<T>();
    } else if constexpr (JsonDecodableRecord<T>) {
        auto reader = JsonReader::of(value, dates_, path);
        if (!reader) return std::unexpected(std::move(reader.error()));
        return T::fromJson(*reader);
    } else if constexpr (json_detail::IsVector<T>::value) {
        if (!value.is_array()) return std::unexpected(typeMismatch("Array", value, path));
        T out;
        out.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            using Element = typename T::value_type;
            std::expected<Element, JsonError> element = std::unexpected(JsonError{});
            if constexpr (json_detail::IsLeaf<Element>) {
                static const std::string noPath;
                element = decodeValue<Element>(value[i], noPath);
            }
            if (!element) element = decodeValue<Element>(value[i], json_detail::indexPath(path, i));
            if (!element) return std::unexpected(std::move(element.error()));
            out.push_back(std::move(*element));
        }
        return out;
    } else if constexpr (json_detail::IsStringMap<T>::value) {
        if (!value.is_object()) return std::unexpected(typeMismatch("Dictionary", value, path));
        T out;
        for (const auto& [key, element] : value.get_ref<const nlohmann::json::object_t&>()) {
            using Element = typename T::mapped_type;
            std::expected<Element, JsonError> decoded = std::unexpected(JsonError{});
            if constexpr (json_detail::IsLeaf<Element>) {
                static const std::string noPath;
                decoded = decodeValue<Element>(element, noPath);
            }
            if (!decoded) decoded = decodeValue<Element>(element, json_detail::joinPath(path, key));
            if (!decoded) return std::unexpected(std::move(decoded.error()));
            out.emplace_hint(out.end(), key, std::move(*decoded));
        }
        return out;
    } else {
        // Types with their own nlohmann from_json (UUIDs): their exceptions stop here.
        try {
            return value.get<T>();
        } catch (const std::exception& error) {
            return std::unexpected(JsonError{error.what(), JsonError::Kind::dataCorrupted, path});
        }
    }
}

}  // namespace tandrel
