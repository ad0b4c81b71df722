#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Dates.h"
#include "base/FileStamp.h"
#include "base/SharedValue.h"
#include "model/CachedUpdateInfoRecord.h"
#include "model/AppInstallation.h"
#include "model/AppWithUpdate.h"
#include "model/ArchitectureContext.h"
#include "platform/KeychainStore.h"

namespace tandrel {

class WorkerPool;

enum class UpdateInfoCacheFreshness { fresh, expired };

// The file's one creation and expiry time, seconds since 1970.
struct UpdateInfoCacheStamps {
    double createdAt = 0;
    double expiresAt = 0;
};

// The records of an update-information file handed over one at a time, so that a writer need not
// hold them all beside the rows they come from: `each` calls `visit` with every record in order
// (a record lives only for its call) and stops early when `visit` returns false; `count` is how
// many records there are. It may be walked more than once and gives the same records each time.
struct UpdateInfoRecordStream {
    using Visit = std::function<bool(const CachedUpdateInfoRecord&)>;
    std::size_t count = 0;
    std::function<void(const Visit& visit)> each;

    // The records of a list (which must outlive the stream).
    static UpdateInfoRecordStream of(const std::vector<CachedUpdateInfoRecord>& records);
};

// What a successful read of the update-information cache yields.
struct UpdateInfoCacheSnapshot {
    std::vector<CachedUpdateInfoRecord> records;  // in file order
    double createdAt = 0;                         // seconds since 1970
    double expiresAt = 0;
    UpdateInfoCacheFreshness freshness = UpdateInfoCacheFreshness::fresh;
    // Whether every record's fingerprint was checked against the record's parts as they were read
    // (loadUpdateInfoSnapshot always does); a record taken unchanged from here then need not be
    // checked again (RecordIntegrity::checkedAtLoad).
    bool recordFingerprintsChecked = false;

    bool operator==(const UpdateInfoCacheSnapshot&) const = default;
};

// The keychain item that holds the cache key.
inline constexpr std::string_view kUpdateInfoCacheKeychainService = "com.tandrel.update-info-cache-authentication";
inline constexpr std::string_view kUpdateInfoCacheKeychainAccount = "hmac-v1";
inline constexpr std::size_t kUpdateInfoCacheKeyBytes = 32;

// The cache key: the item's bytes when it exists and holds exactly 32 bytes; otherwise (no item,
// or an item of another length, logged as an error and removed) 32 new random bytes, added as the
// item. When another process adds the item first, its
// key is read back and used, so concurrent first creations end with the one stored key. None when
// the store cannot be read or written. The key is never logged.
std::optional<std::string> updateInfoCacheAuthenticationKey(KeychainItemStoring& keychain);

struct AppLibraryCacheOptions {
    // The folder of both files (0700, created by the saves). Empty: every operation does nothing.
    std::filesystem::path baseDirectory;
    double updateInfoTTL = 86400;
    // The current time, seconds since 1970.
    std::function<double()> now = nowSince1970;
    // The HMAC key; none, or one that is not exactly 32 bytes, disables the update-information cache.
    std::function<std::optional<std::string>()> authenticationKeyProvider;
    std::string installationCacheFilename = "app-library-cache-v3.json";
    std::string updateInfoCacheFilename = "app-update-info-cache-v8.json";
    std::vector<std::string> legacyInstallationCacheFilenames = {"app-library-cache-v2.json", "app-library-cache.json"};
    std::vector<std::string> legacyUpdateInfoCacheFilenames = {"app-update-info-cache-v7.json"};
    // Larger files are not read (they count as unreadable and are replaced by the next save).
    std::size_t maxFileBytes = 64 * 1024 * 1024;
};

// Keeps the library between runs in two files: the installations of the last scan, and the cached
// update candidates of the last check inside an authenticated envelope (a SHA-256 digest and an
// HMAC-SHA256 tag of the payload's canonical JSON, under a key that only the key store holds).
//
// Nothing here fails towards the caller or writes a log line: a failed read yields an empty list
// or no snapshot, a failed write leaves the previous file, and a file that was read and fails a
// check (either file) is set aside under its name followed by ".unreadable", replacing an earlier
// one, so that the next launch does not meet it again. The update-information file is created 0600 (before it
// takes its name) in a 0700 folder. Operations run one at a time, in the order they arrive.
class AppLibraryCache {
public:
    explicit AppLibraryCache(AppLibraryCacheOptions options);

    // The installations of the last saved scan; empty when there is no usable file (one that was
    // read and is no list of installations is set aside).
    // Each comes back with the read memo it was saved with, when the file holds a readable one.
    // With a pool, the file's installations are decoded side by side on it (the caller takes part).
    // `websites`, when given, gets the web site saved with each installation, in the same order
    // (none where the file holds none or an unreadable one).
    std::vector<AppInstallation> loadInstallations(WorkerPool* pool = nullptr,
                                                   std::vector<SharedOptional<ResolvedWebsite>>* websites = nullptr);
    // Replaces the installation file; then removes the legacy installation files. An
    // installation's read memo is stored beside its fields (key "bundleReadMemo"), and so is the
    // web site its row was given (key "resolvedWebsite"; `websites` is empty or holds one per
    // installation, in order); earlier versions ignore both and a file without them simply lacks them.
    void saveInstallations(const std::vector<AppInstallation>& installations,
                           const std::vector<SharedOptional<ResolvedWebsite>>& websites = {});

    // The cached candidates when the file passes every check for this host architecture; the file
    // is set aside when it fails one. A file past its expiry is returned marked expired and kept.
    // With a pool, its records are decoded side by side on it, as the installations are.
    std::optional<UpdateInfoCacheSnapshot> loadUpdateInfoSnapshot(const ArchitectureContext& context,
                                                                   WorkerPool* pool = nullptr);
    // Writes the records, valid for updateInfoTTL from now. With `carried`, the stamps of records
    // taken over from an earlier file, the file is stamped no later than those (the earlier of
    // each), so a record carried over never looks fresher than it is. Writes nothing (keeping the
    // previous file) when a record's fingerprint does not match its contents, two records share a
    // candidate id, or there is no usable key.
    void saveUpdateInfo(const std::vector<CachedUpdateInfoRecord>& records, const ArchitectureContext& context,
                        std::optional<UpdateInfoCacheStamps> carried = std::nullopt);
    // The same, for records made as they are written.
    void saveStreamedUpdateInfo(const UpdateInfoRecordStream& records, const ArchitectureContext& context,
                                std::optional<UpdateInfoCacheStamps> carried = std::nullopt);

    // Removes both files and every legacy file; the key is kept.
    void clear();

    // Where a file of the cache lives; none without a folder.
    std::optional<std::filesystem::path> fileURL(std::string_view fileName) const;

    const AppLibraryCacheOptions& options() const { return options_; }

private:
    std::optional<std::string> usableKey() const;
    std::optional<std::string> readFile(const std::filesystem::path& path) const;
    void removeFile(const std::optional<std::filesystem::path>& path) const;
    // Where a refused file of that name is kept.
    std::optional<std::filesystem::path> asideURL(std::string_view fileName) const;
    // Moves the file that was read (the one `stamp` names, when there is one) out of its name.
    void setAside(const std::optional<std::filesystem::path>& path, const std::optional<FileStamp>& stamp) const;
    void removeLegacyUpdateInfoFiles() const;
    void removeLegacyInstallationFiles() const;

    AppLibraryCacheOptions options_;
    std::mutex mutex_;  // held for each whole operation: they never interleave
};

}  // namespace tandrel
