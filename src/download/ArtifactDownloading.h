#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/Uuid.h"
#include "download/ArtifactRedirectPolicy.h"
#include "model/UpdateErrorCategory.h"

namespace tandrel {

struct ArtifactDownloadRequest {
    Uuid operationID;  // names the download folder
    std::string url;   // must be https
    ArtifactRedirectPolicy redirectPolicy = ArtifactRedirectPolicy::sameHost();
    std::optional<std::int64_t> expectedByteCount;  // the authenticated size: at least 1
    std::optional<std::string> expectedSHA256;      // the authenticated digest: 64 hexadecimal digits
    std::optional<std::int64_t> maximumByteCount;   // replaces the service's maximum for this download
    std::optional<std::string> preferredFilenameExtension;

    bool operator==(const ArtifactDownloadRequest&) const = default;
};

struct DownloadedArtifact {
    std::filesystem::path fileURL;  // inside the operation's download folder
    std::int64_t byteCount = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits

    bool operator==(const DownloadedArtifact&) const = default;
};

// Bytes written so far and the expected total (the request's size, else the declared length).
using ArtifactDownloadProgress = std::function<void(std::int64_t written, std::optional<std::int64_t> total)>;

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
        // Not the service's own refusals: the caller's cancellation, and a transfer or file
        // failure passed on with its own sentence.
        cancelled,
        transferFailed,
        fileSystemFailed,
    };
    Kind kind = Kind::cancelled;
    std::int64_t first = 0;   // status; maximum; expected
    std::int64_t second = 0;  // reported; actual
    std::string detail;       // the sentence of a transfer or file failure
    // An expected-length mismatch found at the response head: `second` is the length the server
    // declared, nothing was received.
    bool declared = false;

    static ArtifactDownloadError of(Kind kind, std::int64_t first = 0, std::int64_t second = 0) {
        return {kind, first, second, {}};
    }
    // The response declared a length other than the authenticated size.
    static ArtifactDownloadError declaredLengthMismatch(std::int64_t expected, std::int64_t declaredLength) {
        return {Kind::expectedLengthMismatch, expected, declaredLength, {}, true};
    }
    static ArtifactDownloadError failure(Kind kind, std::string detail) { return {kind, 0, 0, std::move(detail)}; }

    bool isCancellation() const { return kind == Kind::cancelled; }
    std::string description() const;
    bool operator==(const ArtifactDownloadError&) const = default;
};

// A digest or expected-length mismatch is checksumMismatch, an unusable expected byte count
// missingMetadata, an unusable expected digest signatureValidationFailed, anything else
// networkDownloadFailed.
UpdateErrorCategory updateErrorCategory(const ArtifactDownloadError& error);
// The advice when it is not the category's: only a broken or cut-off transfer is a matter of the
// connection; an HTTP status, a refused response or a local failure each get their own.
std::optional<std::string> updateErrorRecoverySuggestion(const ArtifactDownloadError& error);

// How executors obtain an artifact: HTTPS only, redirects limited by the request's policy,
// bounded size, SHA-256 computed while streaming, one private folder per operation.
class ArtifactDownloading {
public:
    virtual ~ArtifactDownloading() = default;

    // Blocks until the file is complete and checked, or fails. `progress` runs on the calling
    // thread between two written blocks and must not block.
    virtual std::expected<DownloadedArtifact, ArtifactDownloadError> download(const ArtifactDownloadRequest& request,
                                                                              const ArtifactDownloadProgress& progress,
                                                                              std::stop_token stop) = 0;
    // Stops the operation's running transfer, if any; its download removes its own partial file.
    virtual void cancelActiveDownload(const Uuid& operationID) = 0;
    // Stops the running transfer and removes the operation's download folder (the only place a
    // finished file is deleted). Fails with cleanupFailed when the folder stays.
    virtual std::expected<void, ArtifactDownloadError> cancel(const Uuid& operationID) = 0;
};

}  // namespace tandrel
