/*
 * Reduces an executor failure to a category from its kind alone; the text plays no part.
 */
#include "install/UpdateExecutionError.h"

namespace tandrel {

UpdateErrorCategory updateErrorCategory(const UpdateExecutionError& error) {
    using Kind = UpdateExecutionError::Kind;
    // With no default label, compilers can warn when a new kind is left unhandled.
    switch (error.kind) {
        case Kind::appRunning: return UpdateErrorCategory::appRunning;
        case Kind::missingMetadata: return UpdateErrorCategory::missingMetadata;
        case Kind::networkError: return UpdateErrorCategory::networkDownloadFailed;
        case Kind::parsingError: return UpdateErrorCategory::parsingError;
        case Kind::installationError: return UpdateErrorCategory::installationFailed;
        case Kind::unsupportedFormat: return UpdateErrorCategory::unsupportedFormat;
        case Kind::cancelled: return UpdateErrorCategory::cancelled;
    }
    // Reached only if kind holds a value outside the enumerators, as a cast can produce.
    return UpdateErrorCategory::installationFailed;
}

}  // namespace tandrel
