#pragma once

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

// Puts the calling thread at the background priority (the batch policy, its nice value kept).
// Calling it again changes nothing. Returns false when the system refused.
bool enterBackgroundPriority();

// Whether a thread of this process (its task id) runs at the background priority; none when that
// cannot be read.
std::optional<bool> runsAtBackgroundPriority(long threadId);

}  // namespace tandrel
