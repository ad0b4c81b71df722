/*
 * Creates, parses, prints, compares with nil and hashes 16-byte UUIDs, and converts them to and
 * from JSON text. Random values pass through fromBytes, which stamps the version and variant bits,
 * while parsing keeps the bits it reads, so printed text parses back to the same bytes.
 */
#include "base/Uuid.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/Crypto.h"
#include "base/HexDigits.h"

namespace tandrel {

namespace {

// Offsets of the hyphens in the 36-character canonical text.
constexpr std::array<std::size_t, 4> kHyphens = {8, 13, 18, 23};

}  // namespace

Uuid Uuid::random() {
    auto random = secureRandomBytes(16);
    Bytes bytes{};
    std::copy(random.begin(), random.end(), bytes.begin());
    return fromBytes(bytes);
}

Uuid Uuid::fromBytes(const Bytes& bytes) {
    Bytes adjusted = bytes;
    // The masks clear the bits to be stamped, so input bytes can change: 0xAB becomes 0x4B here,
    // and 0xFF becomes 0xBF below.
    adjusted[6] = static_cast<std::uint8_t>((adjusted[6] & 0x0F) | 0x40);  // version 4
    adjusted[8] = static_cast<std::uint8_t>((adjusted[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid(adjusted);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Bytes bytes{};
    std::size_t byteIndex = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (std::find(kHyphens.begin(), kHyphens.end(), i) != kHyphens.end()) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // Digit pairs start at 0, 2, 4, 6, then 9, 11 and so on up to 34, so i + 1 is at most 35
        // and the 32 digits fill exactly 16 bytes.
        int high = hexDigitValue(text[i]);
        int low = hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[byteIndex++] = static_cast<std::uint8_t>((high << 4) | low);
        i += 2;
    }
    return Uuid(bytes);
}

std::string Uuid::text() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) result.push_back('-');
        result.push_back(digits[bytes_[i] >> 4]);
        result.push_back(digits[bytes_[i] & 0x0F]);
    }
    return result;
}

bool Uuid::isNil() const {
    return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

void to_json(nlohmann::json& json, const Uuid& uuid) { json = uuid.text(); }

void from_json(const nlohmann::json& json, Uuid& uuid) {
    if (!json.is_string()) {
        throw nlohmann::json::type_error::create(302, std::string("type must be string, but is ") + json.type_name(),
                                                 &json);
    }
    auto parsed = Uuid::parse(json.get_ref<const std::string&>());
    // The target is assigned only after a successful parse, so it keeps its old value when this
    // throws.
    if (!parsed) throw nlohmann::json::other_error::create(501, "invalid UUID text", &json);
    uuid = *parsed;
}

}  // namespace tandrel

std::size_t std::hash<tandrel::Uuid>::operator()(const tandrel::Uuid& uuid) const noexcept {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    // Copying avoids alignment and aliasing trouble. The result depends on the machine's byte
    // order, so it is no stable identifier.
    std::memcpy(&high, uuid.bytes().data(), 8);
    std::memcpy(&low, uuid.bytes().data() + 8, 8);
    // Multiplying one half first keeps two equal halves from simply cancelling out in the XOR.
    return std::hash<std::uint64_t>{}(high ^ (low * 0x9E3779B97F4A7C15ull));
}
