/*
 * Derives damaged variants of an input by applying a few random edits in sequence, each working on
 * the result of the one before. All choices are drawn from the one seeded generator, so a result
 * depends on the seed and on every earlier draw; adding, removing or reordering a draw changes all
 * later variants. Empty input is allowed, and the output may be empty too.
 */
#include "support/ByteMutator.h"

#include <array>

namespace tandrel::test {

std::string ByteMutator::mutate(std::string bytes) {
    static constexpr std::array<std::uint32_t, 9> kBoundaries = {0,          1,          0x7F,       0xFF,      0x7FFF,
                                                                 0xFFFF,     0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    const std::size_t edits = 1 + below(4);
    for (std::size_t edit = 0; edit < edits; ++edit) {
        switch (below(6)) {
        case 0:  // one byte
            if (!bytes.empty()) bytes[below(bytes.size())] = static_cast<char>(below(256));
            break;
        case 1: {  // a field of 2 or 4 bytes, either byte order, set to a boundary or the input's size
            const std::size_t width = below(2) == 0 ? 2 : 4;
            if (bytes.size() < width) break;
            const std::size_t at = below(bytes.size() - width + 1);
            // One time in four the value is the current size or one less. In a two-byte field only
            // the low 16 bits are written, so 0x7FFFFFFF becomes 0xFFFF and 0x80000000 becomes 0.
            const std::uint32_t value =
                below(4) == 0 ? static_cast<std::uint32_t>(bytes.size() - below(2)) : kBoundaries[below(kBoundaries.size())];
            const bool bigEndian = below(2) == 0;
            for (std::size_t i = 0; i < width; ++i) {
                const std::size_t shift = 8 * (bigEndian ? width - 1 - i : i);
                bytes[at + i] = static_cast<char>((value >> shift) & 0xFF);
            }
            break;
        }
        case 2:  // cut
            // The new length runs from 0 to the current size, so a cut can empty the input or
            // leave it unchanged.
            bytes.resize(below(bytes.size() + 1));
            break;
        case 3:  // append
            for (std::size_t n = below(64); n > 0; --n) bytes += static_cast<char>(below(256));
            break;
        case 4: {  // insert
            const std::size_t at = below(bytes.size() + 1);
            std::string inserted;
            for (std::size_t n = 1 + below(16); n > 0; --n) inserted += static_cast<char>(below(256));
            bytes.insert(at, inserted);
            break;
        }
        default: {  // repeat a slice
            if (bytes.empty()) break;
            const std::size_t from = below(bytes.size());
            // Between 1 and 256 bytes, and never past the end of the input.
            const std::size_t length = 1 + below(std::min<std::size_t>(bytes.size() - from, 256));
            bytes.insert(below(bytes.size() + 1), bytes.substr(from, length));
        }
        }
    }
    return bytes;
}

}  // namespace tandrel::test
