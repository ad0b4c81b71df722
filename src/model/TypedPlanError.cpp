#include "model/TypedPlanError.h"

#include <type_traits>

namespace tandrel {

UpdateErrorCategory updateErrorCategory(const TypedPlanError& error) {
    if (const auto* plan = std::get_if<SourceExecutionPlanValidationError>(&error)) return updateErrorCategory(*plan);
    if (const auto* signature = std::get_if<SparkleSignatureValidationError>(&error))
        return updateErrorCategory(*signature);
    return UpdateErrorCategory::installationFailed;
}

bool isInstalledStateChangedError(const TypedPlanError& error) {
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
