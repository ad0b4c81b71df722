#pragma once

#include <variant>

#include "plan/TypedPlanErrors.h"

namespace tandrel {

// True exactly for the installedStateChanged case of one of the seven plan-builder errors: the
// installed application changed under the candidate.
inline bool isTypedPlanError(const TypedPlanError& error) {
    return std::visit(
        [](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_enum_v<E>) return e == E::installedStateChanged;
            else return e.kind == E::Kind::installedStateChanged;
        },
        error);
}

}  // namespace tandrel
