#include "selfupdate/SelfUpdateAcknowledgementStore.h"

#include "base/Json.h"
#include <algorithm>
#include <cctype>

namespace tandrel {

namespace {

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

}  // namespace

std::optional<SelfUpdateLaunchArguments> SelfUpdateLaunchArguments::parse(const std::vector<std::string>& arguments) {
    auto valueAfter = [&](std::string_view option) -> std::optional<Uuid> {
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
    if (auto folder = createPrivateFolder(directoryURL_); !folder) {
        return std::unexpected(SelfUpdateReceiptError{SelfUpdateReceiptError::Kind::writeFailed, folder.error().description()});
    }
    if (auto written = atomicWrite(receiptPath(receipt.transactionID), *text); !written) {
        return std::unexpected(SelfUpdateReceiptError{SelfUpdateReceiptError::Kind::writeFailed, written.error().description()});
    }
    return {};
}

void SelfUpdateAcknowledgementStore::pruneReceipts(double now) const {
    std::error_code error;
    std::vector<std::filesystem::path> receipts;
    for (const auto& entry : std::filesystem::directory_iterator(directoryURL_, error)) {
        if (entry.path().extension() == ".json") receipts.push_back(entry.path());
    }
    for (const auto& path : receipts) {
        const auto stem = Uuid::parse(path.stem().string());
        if (!stem) continue;
        auto receipt = read(*stem);
        if (!receipt || receipt->status != SelfUpdateLaunchReceipt::Status::healthy) continue;
        if (receipt->backupRetainUntil > now) continue;
        if (!receipt->backupPath.empty()) std::filesystem::remove_all(receipt->backupPath, error);
        std::filesystem::remove(path, error);
    }
}

}  // namespace tandrel
