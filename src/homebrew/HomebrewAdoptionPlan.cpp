#include "homebrew/HomebrewAdoptionPlan.h"

#include <type_traits>

#include "base/Regex.h"

namespace tandrel {

bool isSafeHomebrewCaskToken(std::string_view token) {
    // The whole token must match: a trailing line break or a leading "-" never reaches a command.
    static const Regex pattern = Regex::fromLiteral("^[A-Za-z0-9][A-Za-z0-9._@+-]*$");
    return pattern.matchesWhole(token);
}

std::string HomebrewAdoptionRequestError::description() const {
    return std::visit([](const auto& e) -> std::string { return e.description(); }, error);
}

}  // namespace tandrel
