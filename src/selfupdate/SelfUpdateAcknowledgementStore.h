#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/Files.h"
#include "base/Uuid.h"
#include "selfupdate/SelfUpdateRelease.h"
#include "shared/SelfUpdateLaunchReceipt.h"
#include "shared/SelfUpdateRelaunchRequest.h"

namespace tandrel {

// The two launch options a self-update hand-over starts the new copy with.
struct SelfUpdateLaunchArguments {
    static constexpr std::string_view transactionOption = kSelfUpdateTransactionOption;
    static constexpr std::string_view nonceOption = kSelfUpdateNonceOption;

    Uuid transactionID;
    Uuid acknowledgementNonce;

    // The first of each option, each followed by a UUID; none when either is missing or malformed.
    static std::optional<SelfUpdateLaunchArguments> parse(const std::vector<std::string>& arguments);
};

// Why a receipt could not be read, accepted or written.
struct SelfUpdateReceiptError {
    enum class Kind { readFailed, decodingFailed, writeFailed, helperLaunchFailed };
    Kind kind = Kind::readFailed;
    std::string message;

    // The user-facing sentence; the relaunch error has one fixed sentence whatever it carries.
    std::string description() const;
};

// The receipts of self-update transactions: one JSON file per transaction, named by the lower-cased
// transaction UUID, in the folder "SelfUpdate" of the program's data folder.
class SelfUpdateAcknowledgementStore {
public:
    explicit SelfUpdateAcknowledgementStore(std::filesystem::path directoryURL) : directoryURL_(std::move(directoryURL)) {}

    static constexpr double unfinishedUpdateWindowSeconds = 600;

    // "SelfUpdate" in the program's data folder; nothing is created.
    static std::filesystem::path defaultDirectory(const std::filesystem::path& applicationSupport) {
        return applicationSupport / "SelfUpdate";
    }

    const std::filesystem::path& directoryURL() const { return directoryURL_; }
    // Creates the folder 0700 (with its parents) and narrows an existing one to 0700.
    std::expected<void, SelfUpdateReceiptError> prepareDirectory() const;
    // Refuses a new installation of `targetApplication` while an unfinished receipt of the same
    // bundle is younger than ten minutes; unreadable receipts never block.
    std::expected<void, SelfUpdateError> ensureNoUnfinishedUpdate(const std::filesystem::path& targetApplication,
                                                                  double now) const;
    std::filesystem::path receiptPath(const Uuid& transactionID) const;

    // Our own regular file, not readable by others, at most 1 MiB.
    std::expected<SelfUpdateLaunchReceipt, SelfUpdateReceiptError> read(const Uuid& transactionID) const;
    // Sorted keys, unescaped slashes, ISO-8601 dates, written atomically with mode 0600.
    std::expected<void, SelfUpdateReceiptError> write(const SelfUpdateLaunchReceipt& receipt) const;
    // Removes the receipts of healthy transactions whose backup may go by `now`, with the backup
    // they name, when that backup is a backup of the target beside it and both exist; every other
    // receipt is left alone, and a receipt whose backup could not be removed stays for the next
    // launch. Failures are swallowed.
    void pruneReceipts(double now) const;

private:
    std::vector<SelfUpdateLaunchReceipt> readableReceipts() const;

    std::filesystem::path directoryURL_;
};

}  // namespace tandrel
