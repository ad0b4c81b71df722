#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tandrel {

// A 128-bit universally unique identifier. Text is the canonical 8-4-4-4-12 form in upper case.
class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The nil identifier (all zero bits).
    Uuid() = default;

    // A random version 4 identifier from the secure random generator.
    static Uuid random();

    // A version 4 identifier made from 16 bytes: the version and variant bits are overwritten,
    // the other 122 bits are kept.
    static Uuid fromBytes(const Bytes& bytes);

    // Parses canonical text (8-4-4-4-12 hexadecimal digits, either case). The bytes are kept as
    // written, whatever their version. Absent for anything else (braces, missing hyphens,
    // surrounding white space, wrong length).
    static std::optional<Uuid> parse(std::string_view text);

    // Upper-case canonical text, for example "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
    std::string text() const;

    const Bytes& bytes() const { return bytes_; }
    bool isNil() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend std::strong_ordering operator<=>(const Uuid&, const Uuid&) = default;

private:
    explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}
    Bytes bytes_{};
};

// Stored as upper-case text. Decoding throws nlohmann::json::exception on anything but a
// string holding a canonical UUID, like every other decoding failure of the JSON library.
void to_json(nlohmann::json& json, const Uuid& uuid);
void from_json(const nlohmann::json& json, Uuid& uuid);

}  // namespace tandrel

template <>
struct std::hash<tandrel::Uuid> {
    std::size_t operator()(const tandrel::Uuid& uuid) const noexcept;
};
