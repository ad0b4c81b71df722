#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tandrel {

// The arithmetic of one storage preflight, in bytes allocated on disk.
struct TransactionStorageRequirement {
    std::int64_t artifactBytes = 0;         // the staged application to install
    std::int64_t stagingBytes = 0;          // its staging copy: always artifactBytes
    std::int64_t backupBytes = 0;           // the application at the destination, 0 when none
    std::int64_t recoveryMarginBytes = 0;   // the larger of 512 MiB and a tenth of artifact + backup
    std::int64_t requiredAvailableBytes = 0;

    bool operator==(const TransactionStorageRequirement&) const = default;
};

struct TransactionStoragePreflightError;

// The requirement for installing `artifactBytes` over `backupBytes`: the margin is the larger of
// 512 MiB and a tenth of both (the fraction dropped); the staging copy counts only when it is
// still to be written. A negative count or a sum past the 64-bit range is sizeOverflow.
std::expected<TransactionStorageRequirement, TransactionStoragePreflightError> transactionStorageRequirement(
    std::int64_t artifactBytes, std::int64_t backupBytes, bool includeStagingCopy);

// What a passed preflight returns.
struct TransactionStoragePreflightReceipt {
    std::string destinationVolumePath;  // mount point of the destination folder's volume
    std::int64_t availableBytes = 0;
    TransactionStorageRequirement requirement;

    bool operator==(const TransactionStoragePreflightReceipt&) const = default;
};

struct TransactionStoragePreflightError {
    enum class Kind { insufficientSpace, invalidPath, unableToMeasure, sizeOverflow };
    Kind kind;
    std::int64_t requiredBytes = 0;   // insufficientSpace only
    std::int64_t availableBytes = 0;  // insufficientSpace only

    static TransactionStoragePreflightError insufficientSpace(std::int64_t required, std::int64_t available) {
        return {Kind::insufficientSpace, required, available};
    }

    bool operator==(const TransactionStoragePreflightError&) const = default;
    std::string description() const;
};

// How the bundle installer checks for room before it replaces an application.
class TransactionStoragePreflighting {
public:
    virtual ~TransactionStoragePreflighting() = default;

    // Whether the volume of `destination`'s folder has room for the recovery margin and, with
    // includeStagingCopy, for the staging copy of `application` as well. Reads only.
    virtual std::expected<TransactionStoragePreflightReceipt, TransactionStoragePreflightError> preflight(
        const std::filesystem::path& application, const std::filesystem::path& destination,
        bool includeStagingCopy) const = 0;
    // The bytes an unprivileged writer may still use on the folder's volume.
    virtual std::expected<std::int64_t, TransactionStoragePreflightError> availableCapacity(
        const std::filesystem::path& folder) const = 0;
};

// The preflight over the real volumes: allocated sizes from lstat (st_blocks, symbolic links
// never followed and counted as nothing inside a bundle), free space from statvfs (the blocks
// available to unprivileged users), the volume named by its mount point.
class VolumeTransactionStoragePreflight final : public TransactionStoragePreflighting {
public:
    // With an override the volume is not asked: the override is the available byte count.
    explicit VolumeTransactionStoragePreflight(std::optional<std::int64_t> availableCapacityOverride = std::nullopt)
        : availableCapacityOverride_(availableCapacityOverride) {}

    // Both paths must be absolute; they are standardised and their links resolved. The
    // application must exist, and so must the destination's folder (the destination need not):
    // invalidPath otherwise. A size that cannot be read is unableToMeasure, one past the 64-bit
    // range sizeOverflow; too little room is insufficientSpace with both numbers (equal is enough).
    std::expected<TransactionStoragePreflightReceipt, TransactionStoragePreflightError> preflight(
        const std::filesystem::path& application, const std::filesystem::path& destination,
        bool includeStagingCopy) const override;
    // A negative override, or a volume that cannot be asked, is unableToMeasure.
    std::expected<std::int64_t, TransactionStoragePreflightError> availableCapacity(
        const std::filesystem::path& folder) const override;

    std::optional<std::int64_t> availableCapacityOverride() const { return availableCapacityOverride_; }

private:
    std::optional<std::int64_t> availableCapacityOverride_;
};

// The one last-known-good backup location of a target application: beside the target (its
// links resolved), named "." + the name without ".app" + ".tandrel-last-known-good.app"
// (/Applications/Example.app: /Applications/.Example.tandrel-last-known-good.app). The target
// must be an absolute path whose name ends in ".app" (any case) after a non-empty name;
// invalidPath otherwise.
std::expected<std::filesystem::path, TransactionStoragePreflightError> lastKnownGoodBackupURL(
    const std::filesystem::path& target);

// A byte count as the user reads it in file sizes: decimal units, "Zero KB", "1 byte",
// "812 bytes", "4 KB", "536.9 MB", "1.07 GB".
std::string fileByteCountText(std::int64_t bytes);

}  // namespace tandrel
