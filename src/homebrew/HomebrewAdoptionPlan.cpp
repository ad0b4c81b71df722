/*
 * Turns an adoption request error into text by asking whichever alternative it holds.
 */
#include "homebrew/HomebrewAdoptionPlan.h"

#include <type_traits>

#include "base/Regex.h"

namespace tandrel {

std::string HomebrewAdoptionRequestError::description() const {
    return std::visit([](const auto& e) -> std::string { return e.description(); }, error);
}

}  // namespace tandrel
