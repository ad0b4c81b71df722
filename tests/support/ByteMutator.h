#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace tandrel::test {

// Crafted variants of a valid input, the way a fuzzer makes them: each call applies one to four
// edits (a byte set, a 16- or 32-bit little- or big-endian field overwritten with a boundary
// value, a cut, random bytes appended or inserted, a slice repeated). Seeded, so that a failure
// repeats with its iteration number.
class ByteMutator {
public:
    explicit ByteMutator(std::uint32_t seed) : random_(seed) {}

    std::string mutate(std::string bytes);

private:
    std::size_t below(std::size_t bound) {
        return bound == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
    }
    std::mt19937 random_;
};

}  // namespace tandrel::test
