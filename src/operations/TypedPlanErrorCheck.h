#pragma once

#include <variant>

#include "model/TypedPlanErrors.h"

namespace tandrel {

// True exactly for the installedStateChanged case of one of the seven plan-builder errors: the
// installed application changed under the candidate. Errors the builders pass on give false.
inline bool isTypedPlanError(const TypedPlanError& error) {
    return std::visit(
        [](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (requires { E::installedStateChanged; }) return e == E::installedStateChanged;
            else if constexpr (requires { E::Kind::installedStateChanged; })
                return e.kind == E::Kind::installedStateChanged;
            else return false;  // the candidate, plan and signature errors passed on
        },
        error);
}

}  // namespace tandrel
