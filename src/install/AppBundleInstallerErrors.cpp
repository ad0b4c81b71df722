/*
 * Words the refusal of a downloaded app whose bundle identifier is absent or differs from the
 * expected one, and puts both kinds under one update error category.
 */
#include "install/AppBundleInstallerErrors.h"

namespace tandrel {

std::string AppBundleIdentityValidationError::description() const {
    if (kind == Kind::missingIdentifier) {
        return "The downloaded app has no bundle identifier; expected " + expected + ". Nothing was installed.";
    }
    return "The downloaded app has bundle identifier " + actual.value_or("") +
           ", but the authenticated update identity requires " + expected + ". Nothing was installed.";
}

UpdateErrorCategory updateErrorCategory(const AppBundleIdentityValidationError&) {
    return UpdateErrorCategory::bundleIdentityMismatch;
}

}  // namespace tandrel
