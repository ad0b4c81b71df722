/*
 * Keeps one JSON receipt per self-update transaction in a folder and answers questions from what
 * it finds there. The transaction UUID alone gives the file name, so reading, writing and deletion
 * meet at the same path. The folder has to exist before the first write. The check for an
 * unfinished update and the pruning both go through the list of readable receipts, so a damaged
 * one neither blocks an installation nor causes a deletion. The current time comes from the
 * caller, on the same scale of seconds as the receipt's own dates.
 */
#include "selfupdate/SelfUpdateAcknowledgementStore.h"

#include "base/Json.h"
#include "shared/PrivilegedApplicationBundleRequest.h"
#include <algorithm>
#include <cctype>

namespace tandrel {

namespace {

std::string lowercased(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

}  // namespace

std::optional<SelfUpdateLaunchArguments> SelfUpdateLaunchArguments::parse(const std::vector<std::string>& arguments) {
    auto valueAfter = [&](std::string_view option) -> std::optional<Uuid> {
        // The first occurrence decides: if its value is malformed or absent, a later valid one is
        // not tried.
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            if (arguments[i] != option) continue;
            if (i + 1 >= arguments.size()) return std::nullopt;
            return Uuid::parse(arguments[i + 1]);
        }
        return std::nullopt;
    };
    const auto transaction = valueAfter(transactionOption);
    const auto nonce = valueAfter(nonceOption);
    if (!transaction || !nonce) return std::nullopt;
    return SelfUpdateLaunchArguments{*transaction, *nonce};
}

std::string SelfUpdateReceiptError::description() const {
    if (kind == Kind::helperLaunchFailed) {
        return "Tandrel could not start its signed relaunch helper. The update remains recoverable; quit and reopen "
               "Tandrel manually.";
    }
    return message;
}

std::filesystem::path SelfUpdateAcknowledgementStore::receiptPath(const Uuid& transactionID) const {
    return directoryURL_ / (lowercased(transactionID.text()) + ".json");
}

std::expected<SelfUpdateLaunchReceipt, SelfUpdateReceiptError> SelfUpdateAcknowledgementStore::read(
    const Uuid& transactionID) const {
    GuardedReadOptions options;
    options.maxBytes = 1024 * 1024;
    auto bytes = guardedRead(receiptPath(transactionID), options);
    if (!bytes) return std::unexpected(SelfUpdateReceiptError{SelfUpdateReceiptError::Kind::readFailed, bytes.error().description()});
    auto receipt = decodeRecordText<SelfUpdateLaunchReceipt>(*bytes, DateEncoding::iso8601);
    if (!receipt) {
        return std::unexpected(
            SelfUpdateReceiptError{SelfUpdateReceiptError::Kind::decodingFailed, receipt.error().description()});
    }
    return *receipt;
}

std::expected<void, SelfUpdateReceiptError> SelfUpdateAcknowledgementStore::write(
    const SelfUpdateLaunchReceipt& receipt) const {
    auto text = encodeRecordText(receipt, DateEncoding::iso8601);
    if (!text) return std::unexpected(SelfUpdateReceiptError{SelfUpdateReceiptError::Kind::writeFailed, text.error().description()});
    // The folder is prepareDirectory's to make: a receipt whose folder is gone is not written.
    if (auto written = atomicWrite(receiptPath(receipt.transactionID), *text); !written) {
        return std::unexpected(SelfUpdateReceiptError{SelfUpdateReceiptError::Kind::writeFailed, written.error().description()});
    }
    return {};
}

std::expected<void, SelfUpdateReceiptError> SelfUpdateAcknowledgementStore::prepareDirectory() const {
    if (auto folder = createPrivateFolder(directoryURL_); !folder)
        return std::unexpected(SelfUpdateReceiptError{SelfUpdateReceiptError::Kind::writeFailed, folder.error().description()});
    return {};
}

std::vector<SelfUpdateLaunchReceipt> SelfUpdateAcknowledgementStore::readableReceipts() const {
    std::error_code error;
    std::vector<SelfUpdateLaunchReceipt> receipts;
    // With the error_code overload a missing folder gives an empty iteration, and so an empty
    // list, instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(directoryURL_, error)) {
        if (entry.path().extension() != ".json") continue;
        const auto transaction = Uuid::parse(entry.path().stem().string());
        if (!transaction) continue;
        if (auto receipt = read(*transaction)) receipts.push_back(std::move(*receipt));
    }
    return receipts;
}

std::expected<void, SelfUpdateError> SelfUpdateAcknowledgementStore::ensureNoUnfinishedUpdate(
    const std::filesystem::path& targetApplication, double now) const {
    using Status = SelfUpdateLaunchReceipt::Status;
    // Both sides are normalised as text only: "/Applications/./A.app" equals
    // "/Applications/A.app", but symbolic links are not resolved.
    const auto target = targetApplication.lexically_normal();
    for (const auto& receipt : readableReceipts()) {
        if (std::filesystem::path(receipt.targetPath).lexically_normal() != target) continue;
        const bool unfinished = receipt.status == Status::pending || receipt.status == Status::relauncherReady ||
                                receipt.status == Status::acknowledged;
        // The bound is exclusive: a receipt 599 seconds old blocks, one exactly 600 seconds old
        // does not.
        if (unfinished && now - receipt.createdAt < unfinishedUpdateWindowSeconds)
            return std::unexpected(SelfUpdateError{SelfUpdateError::Kind::installFailed,
                                                   "A previous self-update is still finishing. Try again shortly."});
    }
    return {};
}

void SelfUpdateAcknowledgementStore::pruneReceipts(double now) const {
    std::error_code error;
    for (const auto& receipt : readableReceipts()) {
        if (receipt.status != SelfUpdateLaunchReceipt::Status::healthy || receipt.backupRetainUntil > now) continue;
        const auto target = std::filesystem::path(receipt.targetPath).lexically_normal();
        const auto backup = std::filesystem::path(receipt.backupPath).lexically_normal();
        // These paths come from the receipt file and decide what remove_all deletes, so each must
        // fit the backup naming first. Requiring the target to exist keeps the backup when it may
        // be the last copy of the application.
        if (lowercased(target.extension().string()) != ".app" || target.parent_path() != backup.parent_path() ||
            !ApplicationBundleBackupPolicy::isBackup(backup, target) ||
            !std::filesystem::exists(std::filesystem::symlink_status(target, error)) ||
            !std::filesystem::exists(std::filesystem::symlink_status(backup, error)))
            continue;
        // The backup goes before the receipt; the other way round, a failed removal would leave a
        // backup that no receipt names.
        std::filesystem::remove_all(backup, error);
        if (error) continue;
        std::filesystem::remove(receiptPath(receipt.transactionID), error);
    }
}

}  // namespace tandrel
