#pragma once

#include <cstddef>
#include <optional>

namespace tandrel {

// How the program's background threads share the processors with the window's thread.
//
// Every thread but the window's runs below it: a worker pool's threads, and the program's other
// working threads, lower themselves when they start. They take the batch scheduling policy, at the
// same nice value: the kernel treats them as processor-bound work, so that the window's thread,
// which paints what the user waits for, takes a processor from them as soon as it wakes, while they
// keep their share of the processors. (A lower nice value would cost them their share, and with it
// the window's thread would wait the longer on any lock, the heap's included, that a background
// thread holds when it is put aside.)
// Processor-bound work that fans out across threads takes at most processorBoundParallelism()
// threads, which leaves one of the processors this process may use to the window's thread.

// Puts the calling thread at the background priority (the batch policy, its nice value kept).
// Calling it again changes nothing. Returns false when the system refused.
bool enterBackgroundPriority();

// Whether a thread of this process (its task id) runs at the background priority; none when that
// cannot be read.
std::optional<bool> runsAtBackgroundPriority(long threadId);

// The processors this process may run on (its affinity), at least one.
std::size_t usableProcessorCount();

// At most `wanted`, and fewer than the usable processors when there are two or more; at least one.
std::size_t processorBoundParallelism(std::size_t wanted);

}  // namespace tandrel
