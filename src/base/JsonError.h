#pragma once

#include <array>
#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace tandrel {

// The light half of base/Json.h: what a header needs to declare a record's JSON coding
// (`fromJson(const JsonReader&)`, `toJson(JsonWriter&)`), name JsonError and the date encodings,
// and map an enumeration to its raw text, without the JSON library itself. A source file that
// reads or writes JSON includes base/Json.h.

enum class DateEncoding { secondsSince2001, secondsSince1970, iso8601 };

struct JsonError {
    enum class Kind {
        keyNotFound,
        valueNotFound,  // a required value is null
        typeMismatch,
        dataCorrupted,
        unsupportedSchemaVersion,
        invalidJson,
        tooLarge,
        notEncodable,
    };
    std::string message;
    Kind kind = Kind::dataCorrupted;
    std::string path;  // coding path such as "items[2].action"; empty at the top level

    std::string description() const { return message; }
};

// Plain enumerations stored as raw text: specialise with the type's name and its cases, e.g.
//   template <> struct JsonEnumCases<AppSourceType> {
//       static constexpr std::string_view typeName = "AppSourceType";
//       static constexpr std::array cases = {std::pair{AppSourceType::appStore, std::string_view("app_store")}, ...};
//   };
template <class E>
struct JsonEnumCases;

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires {
    JsonEnumCases<E>::typeName;
    JsonEnumCases<E>::cases;
};

template <JsonEnum E>
std::string_view enumRawValue(E value) {
    for (const auto& [member, raw] : JsonEnumCases<E>::cases)
        if (member == value) return raw;
    return {};
}

template <JsonEnum E>
std::optional<E> enumFromRawValue(std::string_view raw) {
    for (const auto& [member, text] : JsonEnumCases<E>::cases)
        if (text == raw) return member;
    return std::nullopt;
}

class JsonReader;
class JsonWriter;
struct JsonCase;

template <class T>
concept JsonDecodableRecord = requires(const JsonReader& reader) {
    { T::fromJson(reader) } -> std::same_as<std::expected<T, JsonError>>;
};

template <class T>
concept JsonEncodableRecord = requires(const T& value, JsonWriter& writer) {
    value.toJson(writer);
};

}  // namespace tandrel
