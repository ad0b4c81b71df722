#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandrel {

// The store's own purchase controller and download queue, as the App Store update executor uses
// them: a purchase of a store item answered with the downloads it started, the queue's downloads
// with their status and active phase, and an observer told of status changes, additions and
// removals. macOS provides them in its private store frameworks; this system has none, so the
// program's queue says it is unavailable and tests put a scripted store in its place.

// An error the store reports.
struct AppStoreError {
    std::string domain;
    std::int64_t code = 0;
    std::string description;  // the localised description
    std::string userInfo;     // the user-info dictionary as text

    bool operator==(const AppStoreError&) const = default;
};

// The phase a download is in: 0 downloading, 1 installing (other values are not acted on); the
// progress and total in bytes.
struct AppStoreDownloadPhase {
    std::int64_t phaseType = 0;
    std::int64_t progressValue = 0;
    std::int64_t totalProgressValue = 0;

    bool operator==(const AppStoreDownloadPhase&) const = default;
};

struct AppStoreDownloadStatus {
    bool isFailed = false;
    bool isCancelled = false;
    std::optional<AppStoreError> error;
    AppStoreDownloadPhase activePhase;
    std::string description;

    bool operator==(const AppStoreDownloadStatus&) const = default;
};

// One download of the queue: the store item of its metadata (none without metadata) and its status.
struct AppStoreDownload {
    std::optional<std::uint64_t> itemIdentifier;
    std::optional<AppStoreDownloadStatus> status;

    bool operator==(const AppStoreDownload&) const = default;
};

// The purchase of one store item: the buy parameters ("key=value" pairs joined by "&") and the
// download metadata's kind and item.
struct AppStorePurchase {
    std::string buyParameters;
    std::string kind;
    std::uint64_t itemIdentifier = 0;

    bool operator==(const AppStorePurchase&) const = default;
};

// The purchase controller's one answer: the purchase, an error, and the downloads of its response
// (none without a response).
struct AppStorePurchaseAnswer {
    std::optional<AppStorePurchase> purchase;
    std::optional<AppStoreError> error;
    std::optional<std::vector<AppStoreDownload>> downloads;
};

// Told of the queue's changes, on any thread.
class AppStoreDownloadQueueObserver {
public:
    virtual ~AppStoreDownloadQueueObserver() = default;
    virtual void statusChanged(const AppStoreDownload& download) = 0;
    virtual void changedWithAddition(const AppStoreDownload& download) = 0;
    virtual void changedWithRemoval(const AppStoreDownload& download) = 0;
};

class AppStoreQueue {
public:
    virtual ~AppStoreQueue() = default;

    // Whether this system has the store's purchase controller and download queue at all.
    virtual bool isAvailable() const = 0;
    // Places the purchase; `answer` is called once, on any thread.
    virtual void performPurchase(const AppStorePurchase& purchase,
                                 std::function<void(AppStorePurchaseAnswer)> answer) = 0;
    virtual std::optional<AppStoreDownload> downloadForItemIdentifier(std::uint64_t itemIdentifier) const = 0;
    // The queued downloads; none when the list is unavailable.
    virtual std::optional<std::vector<AppStoreDownload>> downloads() const = 0;
    // Registers an observer (held weakly); the returned token ends it.
    virtual std::uint64_t addObserver(std::weak_ptr<AppStoreDownloadQueueObserver> observer) = 0;
    virtual void removeObserver(std::uint64_t token) = 0;
    virtual void removeDownload(std::uint64_t itemIdentifier) = 0;
    // Asks the store to stop the download of the item.
    virtual void cancelDownload(std::uint64_t itemIdentifier) = 0;
};

// The program's queue on this system: not available. Nothing is ever queued; a purchase is
// answered at once with an error of the domain "TandrelAppStoreQueueUnavailable".
class UnavailableAppStoreQueue final : public AppStoreQueue {
public:
    static constexpr const char* kErrorDomain = "TandrelAppStoreQueueUnavailable";

    bool isAvailable() const override { return false; }
    void performPurchase(const AppStorePurchase& purchase, std::function<void(AppStorePurchaseAnswer)> answer) override;
    std::optional<AppStoreDownload> downloadForItemIdentifier(std::uint64_t) const override { return std::nullopt; }
    std::optional<std::vector<AppStoreDownload>> downloads() const override { return std::vector<AppStoreDownload>{}; }
    std::uint64_t addObserver(std::weak_ptr<AppStoreDownloadQueueObserver>) override { return 0; }
    void removeObserver(std::uint64_t) override {}
    void removeDownload(std::uint64_t) override {}
    void cancelDownload(std::uint64_t) override {}
};

}  // namespace tandrel
