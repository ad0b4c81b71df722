/*
 * Reduces a download failure to a broader update category by its kind alone, ignoring the numbers
 * it carries.
 */
#include "plan/ArtifactDownloadError.h"

namespace tandrel {

UpdateErrorCategory updateErrorCategory(const ArtifactDownloadError& error) {
    using Kind = ArtifactDownloadError::Kind;
    switch (error.kind) {
        case Kind::expectedLengthMismatch:
        case Kind::digestMismatch: return UpdateErrorCategory::checksumMismatch;
        case Kind::invalidExpectedByteCount: return UpdateErrorCategory::missingMetadata;
        case Kind::invalidExpectedDigest: return UpdateErrorCategory::signatureValidationFailed;
        // A kind added later lands here unless it gets its own case.
        default: return UpdateErrorCategory::networkDownloadFailed;
    }
}

}  // namespace tandrel
