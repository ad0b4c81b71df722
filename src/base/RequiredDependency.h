#pragma once

#include <string_view>

namespace tandrel {

// Ends the process with a message naming the object and the dependency. A missing required
// dependency is a fault of the composition root, so it is refused when the object is built, in
// every build type, rather than met later as a null dereference.
[[noreturn]] void missingRequiredDependency(std::string_view owner, std::string_view dependency);

// Refuses a null required dependency (a pointer or smart pointer) of `owner`.
template <class Pointer>
void requireDependency(const Pointer& pointer, std::string_view owner, std::string_view dependency) {
    if (pointer == nullptr) missingRequiredDependency(owner, dependency);
}

}  // namespace tandrel
