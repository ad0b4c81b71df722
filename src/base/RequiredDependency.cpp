/*
 * Reports a failed dependency check on stderr, then aborts.
 */
#include "base/RequiredDependency.h"

#include <cstdio>
#include <cstdlib>

namespace tandrel {

void missingRequiredDependency(std::string_view owner, std::string_view dependency) {
    // A string_view may lack a terminating null, so %.*s takes its length, as an int.
    std::fprintf(stderr, "tandrel: fatal: %.*s was built without its %.*s\n", static_cast<int>(owner.size()),
                 owner.data(), static_cast<int>(dependency.size()), dependency.data());
    std::abort();
}

}  // namespace tandrel
