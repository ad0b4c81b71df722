#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <thread>
#include <vector>

namespace tandrel {

// Frees a long list of values a slice at a time, on a thread other than the window's, so that the
// window's thread is not held by the heap meanwhile.
//
// The program's threads share one heap. The small blocks a thread frees wait in the heap's caches
// until a larger request sorts them, all at once and under the heap's lock: 10,000 rows freed in
// one go left a few hundred thousand blocks for whichever thread asked next (often the window's
// thread, painting), and a thread freeing them block by block kept the lock busy while the window's
// thread waited for it, 20-40 ms in all. Here each slice is followed by such a larger request made
// on this thread (glibc sorts the waiting blocks for any request of a page), then by a pause in
// which the other threads have the heap to themselves.
template <class T>
void releaseInSlices(std::vector<T>& values) {
    constexpr std::size_t kSlice = 64;
    constexpr auto kPause = std::chrono::microseconds(250);
    while (!values.empty()) {
        values.erase(values.end() - std::ptrdiff_t(std::min(kSlice, values.size())), values.end());
        void* volatile block = std::malloc(4096);  // volatile: the request must really be made
        std::free(block);
        std::this_thread::sleep_for(kPause);
    }
    std::vector<T>().swap(values);
}

}  // namespace tandrel
