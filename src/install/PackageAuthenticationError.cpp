/*
 * Sorts detailed package failures into the broader categories used for update errors, with a
 * single switch and no state.
 */
#include "install/PackageAuthenticationError.h"

namespace tandrel {

UpdateErrorCategory updateErrorCategory(PackageAuthenticationError error) {
    using E = PackageAuthenticationError;
    switch (error) {
        case E::publisherMismatch: return UpdateErrorCategory::packagePublisherMismatch;
        case E::profileUnavailable: return UpdateErrorCategory::pkgVerificationRequired;
        case E::postconditionUnavailable: return UpdateErrorCategory::packagePostconditionUnavailable;
        case E::installerFailed:
        case E::installedBundleIdentifierMismatch:
        case E::installedVersionMismatch:
        case E::installedBuildMismatch:
        case E::requiredReceiptMissing:
        case E::targetApplicationCouldNotTerminateAfterInstallation:
        case E::installedApplicationMissing:
        case E::installedStateUnchanged: return UpdateErrorCategory::packagePostconditionFailed;
        // An enumerator added later lands here without a compiler warning about a missing case, so
        // a new failure from after the installation needs its own label above.
        default: return UpdateErrorCategory::packageNotAuthenticated;
    }
}

}  // namespace tandrel
