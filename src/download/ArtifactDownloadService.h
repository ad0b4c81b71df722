#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/HttpClient.h"
#include "download/ArtifactDownloading.h"

namespace tandrel {

// Fetches the one file an artifact update installs and proves on the way that it is the file the
// source authenticated: HTTPS for the first URL, every redirect and the final response; redirects
// only where the request's policy allows (judged against the first URL); a hard byte limit,
// checked against the declared length before the body and while it streams; size and SHA-256
// (computed as the bytes arrive, compared in constant time) after the last byte. The body goes to
// a 0600 ".partial" file in a 0700 folder per operation, named by its lower-case identifier, and
// takes its final name only when every check passed; a failed or cancelled download removes it.
// Several downloads may run at once, each on its caller's thread.
class ArtifactDownloadService final : public ArtifactDownloading {
public:
    struct Limits {
        std::int64_t maximumArtifactByteCount = 0;  // unless a request names its own maximum
        std::int64_t progressByteInterval = 0;      // new bytes between two progress reports
        std::int64_t bufferByteCount = 0;           // bytes are written and hashed in blocks of this size
        double requestTimeout = 0;                  // seconds without data
        double resourceTimeout = 0;                 // seconds for a whole transfer

        bool operator==(const Limits&) const = default;
    };
    // The program's limits: 8 GiB, reports every 512 KiB, blocks of 256 KiB, 60 s idle, 900 s whole.
    static Limits standardLimits();

    // `rootDirectory` is the folder of every operation's download folder ("Tandrel/Artifacts" in
    // the user's private temporary folder); `shortVersion` goes into the User-Agent ("unknown"
    // when empty). The client's connections are shared with its other copies.
    ArtifactDownloadService(std::filesystem::path rootDirectory, Limits limits, HttpClient client,
                            std::string shortVersion);

    std::expected<DownloadedArtifact, ArtifactDownloadError> download(const ArtifactDownloadRequest& request,
                                                                      const ArtifactDownloadProgress& progress,
                                                                      std::stop_token stop) override;
    void cancelActiveDownload(const Uuid& operationID) override;
    std::expected<void, ArtifactDownloadError> cancel(const Uuid& operationID) override;

    // The operation's folder: the root, then the identifier in lower case. Creates nothing.
    std::filesystem::path operationDirectory(const Uuid& operationID) const;
    // Creates the operation's folder (and the root) 0700; an existing folder must be ours.
    std::expected<std::filesystem::path, ArtifactDownloadError> prepareOperationDirectory(const Uuid& operationID) const;

    // "Content-Length" as a decimal with an optional sign, when it is 0 or more.
    static std::optional<std::int64_t> declaredContentLength(const HttpResponseHead& head);
    // The first usable candidate (lower-cased, outer dots stripped, 1 to 10 of a-z and 0-9) of: the
    // preferred extension, the final URL's, the request URL's, the Content-Disposition file name's,
    // the Content-Type's; else "bin".
    static std::string artifactFileExtension(const std::optional<std::string>& preferred, const std::string& finalURL,
                                             const std::string& requestURL,
                                             const std::optional<std::string>& contentDisposition,
                                             const std::optional<std::string>& contentType);
    static std::optional<std::string> contentDispositionExtension(const std::optional<std::string>& header);
    static std::optional<std::string> contentTypeExtension(const std::optional<std::string>& header);

    const Limits& limits() const { return limits_; }
    const std::filesystem::path& rootDirectory() const { return rootDirectory_; }

private:
    struct Transfer;

    const std::filesystem::path rootDirectory_;
    const Limits limits_;
    const HttpClient client_;
    const std::string userAgent_;

    // The stop of each operation's running transfer. The lock also orders the creation of an
    // operation's folder and partial file against cancel(): once cancel has stopped a transfer,
    // that transfer creates nothing more.
    std::mutex mutex_;
    std::map<Uuid, std::shared_ptr<std::stop_source>> activeTasks_;
};

}  // namespace tandrel
