#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tandrel {

// A bounds-checked view of untrusted bytes (Mach-O files, code-signature blobs). Every read
// names an offset and a length taken from the data itself; a read that would leave the view,
// including by integer overflow, answers none instead of touching memory outside it.
class ByteRange {
public:
    ByteRange() = default;
    explicit ByteRange(std::string_view bytes) : bytes_(bytes) {}

    std::size_t size() const { return bytes_.size(); }
    std::string_view bytes() const { return bytes_; }

    // True when [offset, offset + length) lies inside the view.
    bool contains(std::uint64_t offset, std::uint64_t length) const {
        return offset <= bytes_.size() && length <= bytes_.size() - offset;
    }

    std::optional<ByteRange> sub(std::uint64_t offset, std::uint64_t length) const {
        if (!contains(offset, length)) return std::nullopt;
        return ByteRange(bytes_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
    }

    std::optional<std::uint8_t> u8(std::uint64_t offset) const {
        if (!contains(offset, 1)) return std::nullopt;
        return static_cast<std::uint8_t>(bytes_[static_cast<std::size_t>(offset)]);
    }
    std::optional<std::uint32_t> u32le(std::uint64_t offset) const { return read<std::uint32_t>(offset, false); }
    std::optional<std::uint32_t> u32be(std::uint64_t offset) const { return read<std::uint32_t>(offset, true); }
    std::optional<std::uint64_t> u64le(std::uint64_t offset) const { return read<std::uint64_t>(offset, false); }
    std::optional<std::uint64_t> u64be(std::uint64_t offset) const { return read<std::uint64_t>(offset, true); }

    // A NUL-terminated text starting at offset; none when no NUL comes before the end.
    std::optional<std::string_view> cString(std::uint64_t offset) const {
        if (offset >= bytes_.size()) return std::nullopt;
        const std::string_view rest = bytes_.substr(static_cast<std::size_t>(offset));
        const std::size_t end = rest.find('\0');
        if (end == std::string_view::npos) return std::nullopt;
        return rest.substr(0, end);
    }

private:
    template <typename T>
    std::optional<T> read(std::uint64_t offset, bool bigEndian) const {
        if (!contains(offset, sizeof(T))) return std::nullopt;
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            const auto byte = static_cast<T>(static_cast<std::uint8_t>(bytes_[static_cast<std::size_t>(offset) + i]));
            value |= bigEndian ? static_cast<T>(byte << (8 * (sizeof(T) - 1 - i))) : static_cast<T>(byte << (8 * i));
        }
        return value;
    }

    std::string_view bytes_;
};

}  // namespace tandrel
