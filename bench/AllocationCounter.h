#pragma once

// Counts this program's heap: every operator new and delete goes through here, so a benchmark
// can report the peak of live bytes a piece of code reached. Include it in one source file of a
// benchmark program only (it replaces the global operators).

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace tandrel::bench {

inline std::atomic<std::size_t> liveBytes{0};
inline std::atomic<std::size_t> peakBytes{0};

inline void noteAllocation(void* pointer) {
    if (pointer == nullptr) return;
    const std::size_t now = liveBytes.fetch_add(malloc_usable_size(pointer)) + malloc_usable_size(pointer);
    std::size_t peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
}

// Starts a measurement: the peak from here on, over what is live now.
inline std::size_t startPeak() {
    const std::size_t baseline = liveBytes.load();
    peakBytes = baseline;
    return baseline;
}

inline std::size_t peakSince(std::size_t baseline) { return peakBytes.load() - baseline; }

}  // namespace tandrel::bench

// The replacements pair malloc with free by design; GCC cannot see that once they are inlined into
// code that called the standard forms.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    void* pointer = std::malloc(size == 0 ? 1 : size);
    if (pointer == nullptr) throw std::bad_alloc();
    tandrel::bench::noteAllocation(pointer);
    return pointer;
}
void operator delete(void* pointer) noexcept {
    if (pointer == nullptr) return;
    tandrel::bench::liveBytes.fetch_sub(malloc_usable_size(pointer));
    std::free(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }
#pragma GCC diagnostic pop
