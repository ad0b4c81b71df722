#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tandrel {

// Property lists (Info.plist, defaults files) in XML and binary form, over libplist. Reads are
// bounded: more than 8 MiB reads as unreadable, and nesting, object count and the bytes that
// shared references expand to are limited before libplist builds anything. Strings and keys with
// a NUL are refused before libplist sees them. OpenStep (text) property lists are not read.

class PropertyList {
public:
    enum class Type { dictionary, array, string, integer, real, boolean, date, data };
    using Dictionary = std::map<std::string, PropertyList, std::less<>>;
    using Array = std::vector<PropertyList>;

    PropertyList();  // an empty dictionary

    static PropertyList dictionary(Dictionary members = {});
    static PropertyList array(Array elements = {});
    static PropertyList string(std::string text);
    static PropertyList integer(std::int64_t value);
    static PropertyList unsignedInteger(std::uint64_t value);
    static PropertyList real(double value);
    static PropertyList boolean(bool value);
    static PropertyList date(double secondsSince1970);
    static PropertyList data(std::string bytes);

    Type type() const;

    const Dictionary* asDictionary() const;
    Dictionary* asDictionary();
    const Array* asArray() const;
    Array* asArray();
    const std::string* asString() const;
    // Integers that fit a signed 64-bit value (an unsigned value above its range gives none).
    std::optional<std::int64_t> asInteger() const;
    // Integers that are not negative.
    std::optional<std::uint64_t> asUnsignedInteger() const;
    std::optional<double> asReal() const;
    // A real, or an integer converted to a double.
    std::optional<double> asNumber() const;
    std::optional<bool> asBool() const;
    // Seconds since 1970. Property lists keep microseconds; XML keeps whole seconds.
    std::optional<double> asDate() const;
    const std::string* asData() const;

    // A member of a dictionary, or nullptr when this is no dictionary or has no such key.
    const PropertyList* find(std::string_view key) const;
    // Typed shortcuts over find().
    const std::string* stringAt(std::string_view key) const;
    const Dictionary* dictionaryAt(std::string_view key) const;
    const Array* arrayAt(std::string_view key) const;

    bool operator==(const PropertyList& other) const;

    struct Integer {
        std::uint64_t bits = 0;
        bool isLargeUnsigned = false;  // the value is bits, above the signed range
        bool operator==(const Integer&) const = default;
    };
    struct Date {
        double secondsSince1970 = 0;
        bool operator==(const Date&) const = default;
    };
    struct Data {
        std::string bytes;
        bool operator==(const Data&) const = default;
    };
    using Value = std::variant<Dictionary, Array, std::string, Integer, double, bool, Date, Data>;
    const Value& value() const { return value_; }

private:
    template <class T, class... Args>
    explicit PropertyList(std::in_place_type_t<T> type, Args&&... args) : value_(type, std::forward<Args>(args)...) {}
    Value value_;
};

enum class PlistFormat { xml, binary };

struct PlistLimits {
    std::size_t maxBytes = 8 * 1024 * 1024;
    std::size_t maxDepth = 128;
    std::size_t maxObjects = 500'000;
    // Bytes of strings and data once every shared reference of a binary list is copied.
    std::size_t maxExpandedBytes = 32 * 1024 * 1024;
};

struct PlistError {
    enum class Kind {
        notFound,       // no file at the path
        unreadable,     // could not be read, not a regular file, or larger than the size limit
        malformed,      // not a property list in XML or binary form, or a NUL in a string or key
        limitExceeded,  // nested too deeply, too many objects or too many bytes once expanded
        unsupported,    // a value that cannot be represented (write), or a keyed-archive UID (read)
    };
    Kind kind;
    std::string message;

    std::string description() const { return message; }
};

std::expected<PropertyList, PlistError> readPropertyList(std::string_view bytes, PlistLimits limits = {});
std::expected<PropertyList, PlistError> readPropertyListFile(const std::filesystem::path& path,
                                                             PlistLimits limits = {});
std::expected<std::string, PlistError> writePropertyList(const PropertyList& value, PlistFormat format);

}  // namespace tandrel
