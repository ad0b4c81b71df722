#pragma once

#include <cstddef>
#include <optional>

namespace tandrel {

// How the program's background threads share the processors with the window's thread.
//
// Every thread but the window's runs below it: a worker pool's threads, and the program's other
// working threads, lower themselves when they start. They run at the process's nice value plus
// kBackgroundNiceIncrement, so that when the processors are busy the window's thread, which paints
// what the user waits for, is chosen first, while the background work still gets its share.
// Processor-bound work that fans out across threads takes at most processorBoundParallelism()
// threads, which leaves one of the processors this process may use to the window's thread.
inline constexpr int kBackgroundNiceIncrement = 5;

// Puts the calling thread at the background priority: the nice value of the process (that of its
// first thread) plus kBackgroundNiceIncrement, at most 19. Calling it again changes nothing, and a
// thread already lower stays where it is. Returns false when the system refused.
bool enterBackgroundPriority();

// The nice value of one thread of this process (its task id), or none when it cannot be read.
std::optional<int> threadNiceValue(long threadId);

// The processors this process may run on (its affinity), at least one.
std::size_t usableProcessorCount();

// At most `wanted`, and fewer than the usable processors when there are two or more; at least one.
std::size_t processorBoundParallelism(std::size_t wanted);

}  // namespace tandrel
