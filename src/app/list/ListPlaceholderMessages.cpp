/*
 * Draws a uniform random index below a count, from a generator seeded once per thread.
 */
#include "app/list/ListPlaceholderMessages.h"

#include <random>

namespace tandrel::ListPlaceholderMessages {

RandomIndex systemRandom() {
    return [](std::size_t count) -> std::size_t {
        // Without this, count - 1 would wrap round to the largest size_t.
        if (count == 0) return 0;
        thread_local std::mt19937_64 generator{std::random_device{}()};
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
    };
}

}  // namespace tandrel::ListPlaceholderMessages
