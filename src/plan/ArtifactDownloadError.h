#pragma once

#include <cstdint>

#include "model/UpdateErrorCategory.h"

namespace tandrel {

// Failures of an artifact download. The numbers belong to the cases that carry them:
// unsuccessfulHTTPStatus (status in `first`), responseTooLarge (maximum, reported),
// downloadTooLarge (maximum), responseLengthMismatch and expectedLengthMismatch (expected, actual).
struct ArtifactDownloadError {
    enum class Kind {
        unsuccessfulHTTPStatus,
        responseTooLarge,
        downloadTooLarge,
        responseLengthMismatch,
        expectedLengthMismatch,
        insecureTransport,
        invalidLimit,
        invalidExpectedByteCount,
        invalidExpectedDigest,
        redirectRejected,
        emptyArtifact,
        digestMismatch,
        destinationCreationFailed,
        cleanupFailed,
    };

    Kind kind;
    std::int64_t first = 0;
    std::int64_t second = 0;

    bool operator==(const ArtifactDownloadError&) const = default;
};

// A digest or expected-length mismatch is checksumMismatch, an unusable expected byte count
// missingMetadata, an unusable expected digest signatureValidationFailed, anything else
// networkDownloadFailed.
UpdateErrorCategory updateErrorCategory(const ArtifactDownloadError& error);

}  // namespace tandrel
