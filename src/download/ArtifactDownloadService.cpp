#include "download/ArtifactDownloadService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/Crypto.h"
#include "base/FileDescriptor.h"
#include "base/Files.h"
#include "base/Text.h"
#include "model/ArtifactType.h"
#include "model/UpdateFailureTexts.h"

namespace tandrel {

namespace {

using Kind = ArtifactDownloadError::Kind;

// Foundation's clients stop at about this many hops; a longer chain fails as a transfer error.
constexpr int kMaxRedirectHops = 16;
// A redirect's own body is read and dropped; this bounds it.
constexpr std::size_t kMaxRedirectBodyBytes = 1024 * 1024;
// libcurl's receive buffer while a body streams (at most one write block).
constexpr std::int64_t kMaxReceiveBufferBytes = 256 * 1024;
// Full blocks that may wait for the writer at once.
constexpr std::size_t kBlocksInFlight = 16;

std::string asciiLowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool hasHTTPSScheme(std::string_view url) {
    const auto colon = url.find(':');
    return colon != std::string_view::npos && asciiLowered(url.substr(0, colon)) == "https";
}

bool isHexDigest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Lower-cased, outer dots stripped, and then 1 to 10 of a-z and 0-9; else none.
std::optional<std::string> usableExtension(const std::optional<std::string>& candidate) {
    if (!candidate) return std::nullopt;
    std::string text = toLower(*candidate);
    const auto first = text.find_first_not_of('.');
    if (first == std::string::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of('.') - first + 1);
    const bool usable = text.size() <= 10 && std::all_of(text.begin(), text.end(), [](char c) {
                            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                        });
    if (!usable) return std::nullopt;
    return text;
}

std::optional<std::string> urlExtension(const std::string& text) {
    const auto url = Url::parse(text);
    if (!url) return std::nullopt;
    return url->pathExtension();
}

ArtifactDownloadError systemFailure(const char* action, int error) {
    return ArtifactDownloadError::failure(
        Kind::fileSystemFailed, std::string("Tandrel could not ") + action + " the downloaded update: " + std::strerror(error) + ".");
}

bool writeAll(int fd, std::string_view bytes, int& error) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Writes full blocks on one thread and hashes them on another while the next ones arrive, so that
// neither the disk nor the digest costs time on the thread that receives. Up to `depth` blocks
// wait their turn: a writer or hasher that the scheduler holds back for a moment (a busy machine)
// does not hold up the receiver, which waits only when every slot is full. Memory stays
// (depth + 1) blocks whatever the size.
//
// A third thread flushes what is written to stable storage each time another `depth` blocks are
// on the file. The disk then persists the file while it still arrives, and the flush at the end
// waits only for the last few blocks instead of the whole file (a disk with a write cache spends
// that flush on every byte written since the previous one). A failed flush fails the download:
// the final flush could succeed after pages were lost.
class BlockWriter {
public:
    BlockWriter(int fd, Sha256Hasher& hasher, std::size_t blockBytes, std::size_t depth)
        : fd_(fd), hasher_(hasher), slots_(depth) {
        for (auto& slot : slots_) slot.reserve(blockBytes);
        writer_ = std::jthread([this] { write(); });
        digester_ = std::jthread([this] { digest(); });
        flusher_ = std::jthread([this] { flush(); });
    }
    ~BlockWriter() { stop(); }
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    // Queues the block once a slot is free; `block` comes back empty, holding the storage of a
    // block already written and hashed. False when a write or a flush failed.
    bool submit(std::string& block) {
        std::unique_lock lock(mutex_);
        if (queued() == slots_.size() && error_ == 0) {
            receiverWaiting_ = true;
            slotFree_.wait(lock, [this] { return queued() < slots_.size() || error_ != 0; });
            receiverWaiting_ = false;
        }
        if (error_ != 0) return false;
        std::swap(block, slots_[submitted_ % slots_.size()]);
        block.clear();
        ++submitted_;
        if (waiting_ > 0) blockReady_.notify_all();
        return true;
    }
    // Waits until every block queued is written and hashed, then stops the threads. False when a
    // write or a flush failed.
    bool finish() {
        {
            std::unique_lock lock(mutex_);
            receiverWaiting_ = true;
            slotFree_.wait(lock, [this] { return queued() == 0 || error_ != 0; });
            receiverWaiting_ = false;
        }
        stop();
        return error_ == 0;
    }
    // What failed ("write" or "flush") and the system's error; read once `submit` or `finish`
    // returned false.
    const char* failedAction() {
        std::lock_guard lock(mutex_);
        return failedAction_;
    }
    int error() {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    // Blocks submitted that the writer or the hasher has yet to finish.
    std::size_t queued() const { return submitted_ - std::min(written_, hashed_); }

    void fail(const char* action, int failure) {
        if (error_ != 0) return;
        error_ = failure;
        failedAction_ = action;
        slotFree_.notify_one();
        blockReady_.notify_all();
        flushWanted_.notify_one();
    }

    // Ends the threads after the flush under way, if any.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        blockReady_.notify_all();
        flushWanted_.notify_one();
        for (auto* thread : {&writer_, &digester_, &flusher_})
            if (thread->joinable()) thread->join();
    }

    // Runs `work` on each block in turn as it comes, counting it done in `done`.
    template <typename Work>
    void follow(std::uint64_t& done, Work work) {
        std::unique_lock lock(mutex_);
        while (true) {
            if (done == submitted_ && !stopping_ && error_ == 0) {
                ++waiting_;
                blockReady_.wait(lock, [&] { return done < submitted_ || stopping_ || error_ != 0; });
                --waiting_;
            }
            if (done == submitted_ || error_ != 0 || stopping_) return;
            // The slot stays as it is until both threads are past it.
            const std::string& block = slots_[done % slots_.size()];
            lock.unlock();
            const int failure = work(block);
            lock.lock();
            if (failure != 0) return fail("write", failure);
            ++done;
            if (receiverWaiting_) slotFree_.notify_one();
            if (&done == &written_ && written_ - flushed_ >= slots_.size()) flushWanted_.notify_one();
        }
    }
    void write() {
        follow(written_, [&](const std::string& block) {
            int failure = 0;
            return writeAll(fd_, block, failure) ? 0 : failure;
        });
    }
    void digest() {
        follow(hashed_, [&](const std::string& block) {
            hasher_.update(block);
            return 0;
        });
    }
    void flush() {
        std::unique_lock lock(mutex_);
        while (true) {
            flushWanted_.wait(lock, [&] { return written_ - flushed_ >= slots_.size() || stopping_ || error_ != 0; });
            if (stopping_ || error_ != 0) return;
            const std::uint64_t target = written_;
            lock.unlock();
            const int failure = ::fdatasync(fd_) == 0 ? 0 : errno;
            lock.lock();
            if (failure != 0) return fail("flush", failure);
            flushed_ = target;
        }
    }

    const int fd_;
    Sha256Hasher& hasher_;
    std::mutex mutex_;
    std::condition_variable blockReady_;   // the writer and the hasher wait for a block
    std::condition_variable slotFree_;     // the receiver waits for a slot, or for the last block
    std::condition_variable flushWanted_;  // the flusher waits for enough new blocks on the file
    std::vector<std::string> slots_;       // a ring: block n is in slot n % depth
    std::uint64_t submitted_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t hashed_ = 0;
    std::uint64_t flushed_ = 0;  // blocks on stable storage
    int waiting_ = 0;  // of the writer and the hasher
    bool receiverWaiting_ = false;
    bool stopping_ = false;
    int error_ = 0;
    const char* failedAction_ = "write";
    std::jthread writer_;  // last: joined before the members they use go
    std::jthread digester_;
    std::jthread flusher_;
};

}  // namespace

UpdateErrorCategory updateErrorCategory(const ArtifactDownloadError& error) {
    using Kind = ArtifactDownloadError::Kind;
    switch (error.kind) {
        case Kind::expectedLengthMismatch:
        case Kind::digestMismatch: return UpdateErrorCategory::checksumMismatch;
        case Kind::invalidExpectedByteCount: return UpdateErrorCategory::missingMetadata;
        case Kind::invalidExpectedDigest: return UpdateErrorCategory::signatureValidationFailed;
        default: return UpdateErrorCategory::networkDownloadFailed;
    }
}

std::optional<std::string> updateErrorRecoverySuggestion(const ArtifactDownloadError& error) {
    using Kind = ArtifactDownloadError::Kind;
    if (updateErrorCategory(error) != UpdateErrorCategory::networkDownloadFailed) return std::nullopt;
    switch (error.kind) {
        case Kind::unsuccessfulHTTPStatus: {
            // Statuses that say "not now" rather than "not here".
            const std::int64_t status = error.first;
            const bool temporary = status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599);
            return std::string(temporary ? UpdateFailureTexts::downloadServerBusySuggestion()
                                         : UpdateFailureTexts::downloadAddressFailedSuggestion());
        }
        case Kind::responseTooLarge:
        case Kind::downloadTooLarge:
        case Kind::insecureTransport:
        case Kind::redirectRejected:
        case Kind::emptyArtifact: return std::string(UpdateFailureTexts::downloadRefusedSuggestion());
        case Kind::invalidLimit:
        case Kind::destinationCreationFailed:
        case Kind::cleanupFailed:
        case Kind::fileSystemFailed: return std::string(UpdateFailureTexts::genericSuggestion());
        default: return std::nullopt;  // a transfer that broke or was cut off: the connection advice holds
    }
}

std::string ArtifactDownloadError::description() const {
    const auto n = [](std::int64_t value) { return std::to_string(value); };
    switch (kind) {
    case Kind::unsuccessfulHTTPStatus:
        return "The update server returned HTTP status " + n(first) + ". Nothing was installed.";
    case Kind::responseTooLarge:
        return "The update server reported " + n(second) + " bytes, exceeding Tandrel's " + n(first) +
               "-byte safety limit. Nothing was installed.";
    case Kind::downloadTooLarge:
        return "The update exceeded Tandrel's " + n(first) + "-byte safety limit. The partial download was removed.";
    case Kind::responseLengthMismatch:
        return "The update response was incomplete: it declared " + n(first) + " bytes but delivered " + n(second) +
               ". The partial download was removed.";
    case Kind::expectedLengthMismatch:
        if (declared)
            return "The update did not match its authenticated size: expected " + n(first) +
                   " bytes but the server declared " + n(second) + ". Nothing was downloaded or installed.";
        return "The downloaded update did not match its authenticated size: expected " + n(first) +
               " bytes but received " + n(second) + ". Nothing was installed.";
    case Kind::insecureTransport:
        return "The update download was rejected because it did not remain on HTTPS. Nothing was installed.";
    case Kind::invalidLimit:
        return "The update download limit is invalid, so Tandrel stopped before downloading.";
    case Kind::invalidExpectedByteCount:
        return "The update source supplied an invalid expected download size. Nothing was downloaded.";
    case Kind::invalidExpectedDigest:
        return "The update source supplied an invalid SHA-256 digest. Nothing was downloaded.";
    case Kind::redirectRejected:
        return "The update download redirected to a host that this source is not allowed to use. Nothing was "
               "installed.";
    case Kind::emptyArtifact:
        return "The update server returned an empty artifact. Nothing was installed.";
    case Kind::digestMismatch:
        return "The downloaded update did not match its authenticated SHA-256 digest. Nothing was installed.";
    case Kind::destinationCreationFailed:
        return "Tandrel could not create its private download staging area. Nothing was downloaded or installed.";
    case Kind::cleanupFailed:
        return "Tandrel could not completely remove this update's private download area. It will not be reused by "
               "another update.";
    case Kind::cancelled:
        return "The update download was cancelled. Nothing was installed.";
    case Kind::transferFailed:
    case Kind::fileSystemFailed:
        return detail;
    }
    return detail;
}

// The state of one download, touched only by the thread that runs it.
struct ArtifactDownloadService::Transfer {
    const ArtifactDownloadRequest& request;
    const ArtifactDownloadProgress& progress;
    std::int64_t effectiveMaximum = 0;
    std::optional<std::string> expectedDigest;  // 32 bytes
    std::optional<Url> firstURL;
    std::shared_ptr<std::stop_source> task;

    bool headArrived = false;
    // The body reached the authenticated size: the transfer was ended there, nothing more is read.
    bool reachedExpectedSize = false;
    std::optional<std::int64_t> declaredLength;
    std::optional<std::int64_t> expectedTotal;
    std::optional<ArtifactDownloadError> error;  // the service's own refusal, once one happened
    FileDescriptor file;
    std::filesystem::path partialPath;
    std::filesystem::path finalPath;
    bool complete = false;
    Sha256Hasher hasher;
    std::unique_ptr<BlockWriter> writer;  // from the moment the partial file exists
    std::string buffer;
    std::int64_t written = 0;  // handed to the writer
    std::int64_t lastReported = 0;

    Transfer(const ArtifactDownloadRequest& r, const ArtifactDownloadProgress& p) : request(r), progress(p) {}

    std::int64_t received() const { return written + static_cast<std::int64_t>(buffer.size()); }

    bool fail(ArtifactDownloadError failure) {
        error = std::move(failure);
        return false;
    }

    // Queues the buffer for the writer and the hasher, and reports the blocks queued before it when
    // enough new bytes came. A report may run ahead of the disk by the blocks still queued; the
    // final one follows the flush to stable storage.
    bool flush(std::int64_t interval) {
        if (buffer.empty()) return true;
        const std::int64_t previous = written;
        written = received();
        if (!writer->submit(buffer)) return fail(systemFailure(writer->failedAction(), writer->error()));
        confirm(previous, interval);
        return true;
    }

    // Flushes the rest and waits until every byte is written.
    bool finishWriting(std::int64_t interval) {
        if (!flush(interval)) return false;
        if (!writer->finish()) return fail(systemFailure(writer->failedAction(), writer->error()));
        writer.reset();
        confirm(written, interval);
        return true;
    }

    void confirm(std::int64_t total, std::int64_t interval) {
        if (total - lastReported < interval) return;
        if (progress) progress(total, expectedTotal);
        lastReported = total;
    }

    // The partial-file clean-up of every exit once the file exists: the finished file stays only
    // when the download completed.
    ~Transfer() {
        writer.reset();  // joined before its file closes
        file.reset();
        if (!complete && !partialPath.empty()) {
            std::error_code ignored;
            std::filesystem::remove(partialPath, ignored);
            std::filesystem::remove(finalPath, ignored);
        }
    }
};

ArtifactDownloadService::Limits ArtifactDownloadService::standardLimits() {
    return Limits{8589934592, 524288, 262144, 60, 900};
}

ArtifactDownloadService::ArtifactDownloadService(std::filesystem::path rootDirectory, Limits limits, HttpClient client,
                                                 std::string shortVersion)
    : rootDirectory_(std::move(rootDirectory)),
      limits_(limits),
      client_(std::move(client)),
      userAgent_("Tandrel/" + (shortVersion.empty() ? std::string("unknown") : shortVersion)) {}

std::filesystem::path ArtifactDownloadService::operationDirectory(const Uuid& operationID) const {
    return rootDirectory_ / asciiLowered(operationID.text());
}

std::expected<std::filesystem::path, ArtifactDownloadError> ArtifactDownloadService::prepareOperationDirectory(
    const Uuid& operationID) const {
    const std::filesystem::path folder = operationDirectory(operationID);
    if (!createPrivateFolder(rootDirectory_) || !createPrivateFolder(folder)) {
        return std::unexpected(ArtifactDownloadError::of(Kind::destinationCreationFailed));
    }
    return folder;
}

std::optional<std::int64_t> ArtifactDownloadService::declaredContentLength(const HttpResponseHead& head) {
    const auto header = head.header("Content-Length");
    if (!header) return std::nullopt;
    const auto value = parseInt64(trimWhitespace(*header));
    if (!value || *value < 0) return std::nullopt;
    return value;
}

std::optional<std::string> ArtifactDownloadService::contentDispositionExtension(const std::optional<std::string>& header) {
    if (!header) return std::nullopt;
    for (const auto& piece : splitNonEmpty(*header, ';')) {
        const std::string trimmed = trimWhitespace(piece);
        if (!asciiLowered(trimmed).starts_with("filename=")) continue;
        std::string_view name = std::string_view(trimmed).substr(9);
        const std::string_view strip = "\"' \t\r\n";
        while (!name.empty() && strip.find(name.front()) != std::string_view::npos) name.remove_prefix(1);
        while (!name.empty() && strip.find(name.back()) != std::string_view::npos) name.remove_suffix(1);
        return Url::extensionOfName(name);
    }
    return std::nullopt;
}

std::optional<std::string> ArtifactDownloadService::contentTypeExtension(const std::optional<std::string>& header) {
    const std::string type = toLower(header.value_or(""));
    if (isZipMediaType(type)) return "zip";
    if (type.find("diskimage") != std::string::npos) return "dmg";
    if (type.find("xar") != std::string::npos) return "pkg";
    if (type.find("pkg") != std::string::npos) return "pkg";
    return std::nullopt;
}

std::string ArtifactDownloadService::artifactFileExtension(const std::optional<std::string>& preferred,
                                                           const std::string& finalURL, const std::string& requestURL,
                                                           const std::optional<std::string>& contentDisposition,
                                                           const std::optional<std::string>& contentType) {
    for (const auto& candidate : {preferred, urlExtension(finalURL), urlExtension(requestURL),
                                  contentDispositionExtension(contentDisposition), contentTypeExtension(contentType)}) {
        if (auto usable = usableExtension(candidate)) return *usable;
    }
    return "bin";
}

std::expected<DownloadedArtifact, ArtifactDownloadError> ArtifactDownloadService::download(
    const ArtifactDownloadRequest& request, const ArtifactDownloadProgress& progress, std::stop_token stop) {
    // Checked before any traffic or file work.
    if (!hasHTTPSScheme(request.url)) return std::unexpected(ArtifactDownloadError::of(Kind::insecureTransport));
    const std::int64_t effectiveMaximum = request.maximumByteCount.value_or(limits_.maximumArtifactByteCount);
    if (effectiveMaximum < 1 || limits_.progressByteInterval < 1 || limits_.bufferByteCount < 1) {
        return std::unexpected(ArtifactDownloadError::of(Kind::invalidLimit));
    }
    if (request.expectedByteCount) {
        if (*request.expectedByteCount < 1) return std::unexpected(ArtifactDownloadError::of(Kind::invalidExpectedByteCount));
        if (*request.expectedByteCount > effectiveMaximum) {
            return std::unexpected(
                ArtifactDownloadError::of(Kind::responseTooLarge, effectiveMaximum, *request.expectedByteCount));
        }
    }
    if (request.expectedSHA256 && !isHexDigest(*request.expectedSHA256)) {
        return std::unexpected(ArtifactDownloadError::of(Kind::invalidExpectedDigest));
    }
    if (stop.stop_requested()) return std::unexpected(ArtifactDownloadError::of(Kind::cancelled));

    Transfer transfer(request, progress);
    transfer.effectiveMaximum = effectiveMaximum;
    if (request.expectedSHA256) transfer.expectedDigest = fromHex(*request.expectedSHA256);
    transfer.firstURL = Url::parse(request.url);
    transfer.task = std::make_shared<std::stop_source>();
    {
        std::lock_guard lock(mutex_);
        activeTasks_[request.operationID] = transfer.task;
    }
    // The caller's stop ends the transfer like cancelActiveDownload does.
    const std::stop_callback linked(stop, [task = transfer.task] { task->request_stop(); });

    auto result = [&]() -> std::expected<DownloadedArtifact, ArtifactDownloadError> {
        const std::size_t blockBytes = static_cast<std::size_t>(limits_.bufferByteCount);
        HttpBodyReceiver receiver;
        receiver.onHead = [&](const HttpResponseHead& head) {
            transfer.headArrived = true;
            if (transfer.task->stop_requested()) return false;
            const auto finalURL = Url::parse(head.url);
            if (!transfer.firstURL || !finalURL || !request.redirectPolicy.permits(*transfer.firstURL, *finalURL)) {
                return transfer.fail(ArtifactDownloadError::of(Kind::redirectRejected));
            }
            if (head.status < 200 || head.status > 299) {
                return transfer.fail(ArtifactDownloadError::of(Kind::unsuccessfulHTTPStatus, head.status));
            }
            transfer.declaredLength = declaredContentLength(head);
            if (transfer.declaredLength && *transfer.declaredLength > effectiveMaximum) {
                return transfer.fail(
                    ArtifactDownloadError::of(Kind::responseTooLarge, effectiveMaximum, *transfer.declaredLength));
            }
            // A declared length other than the authenticated size can only end in a mismatch: it
            // fails here, before anything is created or read, and names the length declared.
            if (transfer.declaredLength && request.expectedByteCount &&
                *transfer.declaredLength != *request.expectedByteCount) {
                return transfer.fail(ArtifactDownloadError::declaredLengthMismatch(*request.expectedByteCount,
                                                                                   *transfer.declaredLength));
            }
            transfer.expectedTotal = request.expectedByteCount ? request.expectedByteCount : transfer.declaredLength;

            const std::string extension =
                artifactFileExtension(request.preferredFilenameExtension, head.url, request.url,
                                      head.header("Content-Disposition"), head.header("Content-Type"));
            {
                // Created only now that the head passed, and never once cancel() stopped us.
                std::lock_guard lock(mutex_);
                if (transfer.task->stop_requested()) return false;
                auto folder = prepareOperationDirectory(request.operationID);
                if (!folder) return transfer.fail(folder.error());
                transfer.finalPath = *folder / (asciiLowered(Uuid::random().text()) + "." + extension);
                transfer.partialPath = transfer.finalPath;
                transfer.partialPath += ".partial";
                transfer.file = FileDescriptor(
                    ::open(transfer.partialPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
                if (!transfer.file.valid()) {
                    transfer.partialPath.clear();  // nothing of ours to remove
                    return transfer.fail(ArtifactDownloadError::of(Kind::destinationCreationFailed));
                }
            }
            if (::fchmod(transfer.file.get(), 0600) != 0) return transfer.fail(systemFailure("protect", errno));
            transfer.buffer.reserve(blockBytes);
            transfer.writer =
                std::make_unique<BlockWriter>(transfer.file.get(), transfer.hasher, blockBytes, kBlocksInFlight);
            return true;
        };
        receiver.onBody = [&](std::string_view bytes) {
            if (transfer.task->stop_requested()) return false;
            // Nothing past the authenticated size or the limit reaches the disk, and the transfer
            // stops with the first byte past the authenticated size: a wrong or hostile server
            // never keeps an update downloading what can only fail. The failure names the bytes
            // received when it stopped (a declared length, which could say more, already equals
            // the authenticated size). A body that reaches exactly the authenticated size ends
            // the transfer there and is verified at once: a server that sends it all but never
            // ends the response does not hold the update for the idle time-out.
            const std::int64_t total = transfer.received() + static_cast<std::int64_t>(bytes.size());
            if (request.expectedByteCount && total > *request.expectedByteCount) {
                return transfer.fail(ArtifactDownloadError::of(Kind::expectedLengthMismatch, *request.expectedByteCount, total));
            }
            if (total > effectiveMaximum) {
                return transfer.fail(ArtifactDownloadError::of(Kind::downloadTooLarge, effectiveMaximum));
            }
            while (!bytes.empty()) {
                const std::size_t take = std::min(bytes.size(), blockBytes - transfer.buffer.size());
                transfer.buffer.append(bytes.substr(0, take));
                bytes.remove_prefix(take);
                if (transfer.buffer.size() == blockBytes && !transfer.flush(limits_.progressByteInterval)) return false;
            }
            if (request.expectedByteCount && total == *request.expectedByteCount) {
                transfer.reachedExpectedSize = true;
                return false;
            }
            return true;
        };

        HttpRequest http;
        http.url = request.url;
        http.headers = {{"User-Agent", userAgent_},
                        {"Accept", "application/octet-stream,*/*"},
                        {"Accept-Encoding", "identity"}};
        http.idleTimeout = std::chrono::milliseconds(static_cast<long long>(limits_.requestTimeout * 1000));
        http.totalTimeout = std::chrono::milliseconds(static_cast<long long>(limits_.resourceTimeout * 1000));
        http.maxBodyBytes = kMaxRedirectBodyBytes;
        const ArtifactRedirectPolicy policy = request.redirectPolicy;
        http.redirectPolicy = RedirectPolicy::custom(
            [policy](const RedirectHop& hop) { return policy.permits(hop.originalUrl, hop.toUrl); }, kMaxRedirectHops);
        http.bodyReceiver = &receiver;
        http.receiveBufferBytes = static_cast<std::size_t>(std::min(limits_.bufferByteCount, kMaxReceiveBufferBytes));

        const auto response = client_.send(http, transfer.task->get_token());
        if (stop.stop_requested()) return std::unexpected(ArtifactDownloadError::of(Kind::cancelled));
        if (transfer.error) return std::unexpected(*transfer.error);
        if (transfer.task->stop_requested()) return std::unexpected(ArtifactDownloadError::of(Kind::cancelled));
        const bool endedAtExpectedSize = !response && transfer.reachedExpectedSize &&
                                         response.error().kind == HttpError::Kind::stoppedByReceiver;
        if (!response && !endedAtExpectedSize) {
            const HttpError& failure = response.error();
            if (failure.kind == HttpError::Kind::cancelled || failure.kind == HttpError::Kind::stoppedByReceiver) {
                return std::unexpected(ArtifactDownloadError::of(Kind::cancelled));
            }
            if (failure.kind == HttpError::Kind::redirectRefused) {
                return std::unexpected(ArtifactDownloadError::of(Kind::redirectRejected));
            }
            // A connection that ended before the declared length is an incomplete response.
            if (transfer.file.valid() && transfer.declaredLength &&
                transfer.received() < *transfer.declaredLength) {
                return std::unexpected(ArtifactDownloadError::of(Kind::responseLengthMismatch, *transfer.declaredLength,
                                                                 transfer.received()));
            }
            return std::unexpected(ArtifactDownloadError::failure(Kind::transferFailed, failure.description()));
        }
        if (!transfer.file.valid()) return std::unexpected(ArtifactDownloadError::of(Kind::unsuccessfulHTTPStatus, 0));

        if (!transfer.finishWriting(limits_.progressByteInterval)) return std::unexpected(*transfer.error);
        if (transfer.task->stop_requested()) return std::unexpected(ArtifactDownloadError::of(Kind::cancelled));

        const std::int64_t total = transfer.written;
        if (total == 0) return std::unexpected(ArtifactDownloadError::of(Kind::emptyArtifact));
        if (transfer.declaredLength && *transfer.declaredLength != total) {
            return std::unexpected(ArtifactDownloadError::of(Kind::responseLengthMismatch, *transfer.declaredLength, total));
        }
        if (request.expectedByteCount && *request.expectedByteCount != total) {
            return std::unexpected(ArtifactDownloadError::of(Kind::expectedLengthMismatch, *request.expectedByteCount, total));
        }
        const Sha256Digest digest = transfer.hasher.finish();
        if (transfer.expectedDigest && !constantTimeEquals(digest, *transfer.expectedDigest)) {
            return std::unexpected(ArtifactDownloadError::of(Kind::digestMismatch));
        }

        if (::fsync(transfer.file.get()) != 0) return std::unexpected(systemFailure("flush", errno));
        if (::close(transfer.file.release()) != 0) return std::unexpected(systemFailure("close", errno));
        if (::rename(transfer.partialPath.c_str(), transfer.finalPath.c_str()) != 0) {
            return std::unexpected(systemFailure("name", errno));
        }
        if (::chmod(transfer.finalPath.c_str(), 0600) != 0) return std::unexpected(systemFailure("protect", errno));

        transfer.complete = true;
        if (progress) progress(total, transfer.expectedTotal);
        return DownloadedArtifact{transfer.finalPath, total, toHex(digest)};
    }();

    {
        std::lock_guard lock(mutex_);
        if (auto entry = activeTasks_.find(request.operationID);
            entry != activeTasks_.end() && entry->second == transfer.task) {
            activeTasks_.erase(entry);
        }
    }
    return result;
}

void ArtifactDownloadService::cancelActiveDownload(const Uuid& operationID) {
    std::lock_guard lock(mutex_);
    if (auto entry = activeTasks_.find(operationID); entry != activeTasks_.end()) entry->second->request_stop();
}

std::expected<void, ArtifactDownloadError> ArtifactDownloadService::cancel(const Uuid& operationID) {
    cancelActiveDownload(operationID);
    std::error_code error;
    std::filesystem::remove_all(operationDirectory(operationID), error);
    if (error) return std::unexpected(ArtifactDownloadError::of(Kind::cleanupFailed));
    return {};
}

}  // namespace tandrel
