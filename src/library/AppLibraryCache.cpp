#include "library/AppLibraryCache.h"

#include <set>
#include <system_error>

#include "base/CanonicalJson.h"
#include "base/Crypto.h"
#include "base/Files.h"
#include "base/Json.h"
#include "model/RecordCoding.h"

namespace tandrel {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kUpdateInfoSchemaVersion = 1;
// A file may have been written by a clock that was this far ahead.
constexpr double kCreatedAtTolerance = 300;

// The part of the update-information file that is hashed and authenticated.
struct UpdateInfoCachePayload {
    std::int64_t schemaVersion = kUpdateInfoSchemaVersion;
    CPUArchitecture hostArchitecture = CPUArchitecture::arm64;
    double createdAt = 0;
    double expiresAt = 0;
    std::vector<CachedUpdateInfoRecord> entries;

    void toJson(JsonWriter& writer) const {
        writer.set("schemaVersion", schemaVersion)
            .set("hostArchitecture", hostArchitecture)
            .date("createdAt", createdAt)
            .date("expiresAt", expiresAt)
            .set("entries", entries);
    }
    static std::expected<UpdateInfoCachePayload, JsonError> fromJson(const JsonReader& reader) {
        TANDREL_TRY_ASSIGN(schemaVersion, reader.required<std::int64_t>("schemaVersion"));
        TANDREL_TRY_ASSIGN(hostArchitecture, reader.required<CPUArchitecture>("hostArchitecture"));
        TANDREL_TRY_ASSIGN(createdAt, reader.date("createdAt"));
        TANDREL_TRY_ASSIGN(expiresAt, reader.date("expiresAt"));
        TANDREL_TRY_ASSIGN(entries, reader.required<std::vector<CachedUpdateInfoRecord>>("entries"));
        return UpdateInfoCachePayload{schemaVersion, hostArchitecture, createdAt, expiresAt, std::move(entries)};
    }
};

// The whole update-information file.
struct AuthenticatedUpdateInfoCacheEnvelope {
    UpdateInfoCachePayload payload;
    std::string payloadSHA256;
    std::string authenticationTag;

    void toJson(JsonWriter& writer) const {
        writer.set("payload", payload).set("payloadSHA256", payloadSHA256).set("authenticationTag", authenticationTag);
    }
    static std::expected<AuthenticatedUpdateInfoCacheEnvelope, JsonError> fromJson(const JsonReader& reader) {
        TANDREL_TRY_ASSIGN(payload, reader.required<UpdateInfoCachePayload>("payload"));
        TANDREL_TRY_ASSIGN(digest, reader.required<std::string>("payloadSHA256"));
        TANDREL_TRY_ASSIGN(tag, reader.required<std::string>("authenticationTag"));
        return AuthenticatedUpdateInfoCacheEnvelope{std::move(payload), std::move(digest), std::move(tag)};
    }
};

bool recordFingerprintsMatch(const std::vector<CachedUpdateInfoRecord>& records) {
    for (const auto& record : records)
        if (computeRecordFingerprint(record.updateInfo, record.installedFingerprint) != record.recordFingerprint)
            return false;
    return true;
}

bool candidateIdsDistinct(const std::vector<CachedUpdateInfoRecord>& records) {
    std::set<Uuid> ids;
    for (const auto& record : records)
        if (!ids.insert(record.updateInfo.id).second) return false;
    return true;
}

}  // namespace

std::optional<std::string> updateInfoCacheAuthenticationKey(KeychainItemStoring& keychain) {
    auto found = keychain.find(kUpdateInfoCacheKeychainService, kUpdateInfoCacheKeychainAccount);
    if (found) return std::move(*found);
    if (found.error().kind != KeychainError::Kind::itemNotFound) return std::nullopt;

    const std::vector<std::uint8_t> fresh = secureRandomBytes(kUpdateInfoCacheKeyBytes);
    auto added = keychain.add(kUpdateInfoCacheKeychainService, kUpdateInfoCacheKeychainAccount, fresh);
    if (added) return std::string(fresh.begin(), fresh.end());
    if (added.error().kind != KeychainError::Kind::duplicateItem) return std::nullopt;
    // Another process stored its key first: use that one.
    auto again = keychain.find(kUpdateInfoCacheKeychainService, kUpdateInfoCacheKeychainAccount);
    if (!again) return std::nullopt;
    return std::move(*again);
}

AppLibraryCache::AppLibraryCache(AppLibraryCacheOptions options) : options_(std::move(options)) {
    if (!options_.now) options_.now = nowSince1970;
}

std::optional<fs::path> AppLibraryCache::fileURL(std::string_view fileName) const {
    if (options_.baseDirectory.empty()) return std::nullopt;
    return options_.baseDirectory / fs::path(fileName);
}

std::optional<std::string> AppLibraryCache::usableKey() const {
    if (!options_.authenticationKeyProvider) return std::nullopt;
    auto key = options_.authenticationKeyProvider();
    if (!key || key->size() < kUpdateInfoCacheKeyBytes) return std::nullopt;
    return key;
}

std::optional<std::string> AppLibraryCache::readFile(const fs::path& path) const {
    GuardedReadOptions guards;
    guards.refuseReadableByOthers = false;  // a readable copy reveals nothing the tag protects
    guards.maxBytes = options_.maxFileBytes;
    auto bytes = guardedRead(path, guards);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

void AppLibraryCache::removeFile(const std::optional<fs::path>& path) const {
    if (!path) return;
    std::error_code ignored;
    fs::remove(*path, ignored);
}

void AppLibraryCache::removeLegacyUpdateInfoFiles() const {
    for (const auto& name : options_.legacyUpdateInfoCacheFilenames) removeFile(fileURL(name));
}

void AppLibraryCache::removeLegacyInstallationFiles() const {
    for (const auto& name : options_.legacyInstallationCacheFilenames) removeFile(fileURL(name));
}

std::vector<AppInstallation> AppLibraryCache::loadInstallations() {
    std::lock_guard lock(mutex_);
    auto path = fileURL(options_.installationCacheFilename);
    if (!path) return {};
    auto bytes = readFile(*path);
    if (!bytes) return {};
    auto json = parseJson(*bytes, options_.maxFileBytes);
    if (!json || !json->is_array()) return {};
    std::vector<AppInstallation> installations;
    installations.reserve(json->size());
    for (const auto& element : *json) {
        auto installation = decodeRecord<AppInstallation>(element, DateEncoding::secondsSince2001);
        if (!installation) return {};
        installations.push_back(std::move(*installation));
    }
    return installations;
}

void AppLibraryCache::saveInstallations(const std::vector<AppInstallation>& installations) {
    std::lock_guard lock(mutex_);
    auto path = fileURL(options_.installationCacheFilename);
    if (!path) return;
    nlohmann::json array = nlohmann::json::array();
    for (const auto& installation : installations)
        array.push_back(encodeRecord(installation, DateEncoding::secondsSince2001));
    auto bytes = encodeJson(array);
    if (!bytes) return;
    if (!createPrivateFolder(options_.baseDirectory)) return;
    if (!atomicWrite(*path, *bytes, 0600)) return;
    removeLegacyInstallationFiles();
}

void AppLibraryCache::saveUpdateInfo(const std::vector<CachedUpdateInfoRecord>& records,
                                     const ArchitectureContext& context) {
    std::lock_guard lock(mutex_);
    if (!recordFingerprintsMatch(records)) return;
    if (!candidateIdsDistinct(records)) return;
    auto path = fileURL(options_.updateInfoCacheFilename);
    if (!path) return;
    auto key = usableKey();
    if (!key) return;

    AuthenticatedUpdateInfoCacheEnvelope envelope;
    envelope.payload.createdAt = options_.now();
    envelope.payload.expiresAt = envelope.payload.createdAt + options_.updateInfoTTL;
    envelope.payload.hostArchitecture = context.hostArch;
    envelope.payload.entries = records;
    auto payloadBytes = canonicalJSON(envelope.payload);
    if (!payloadBytes) return;
    envelope.payloadSHA256 = hexDigest(sha256(*payloadBytes));
    envelope.authenticationTag = base64Encode(hmacSha256(*key, *payloadBytes));
    auto fileBytes = canonicalJSON(envelope);
    if (!fileBytes) return;

    if (!createPrivateFolder(options_.baseDirectory)) return;
    // The temporary file is 0600 from its creation, so the file never exists with wider permissions.
    if (!atomicWrite(*path, *fileBytes, 0600)) return;
    removeLegacyUpdateInfoFiles();
}

std::optional<UpdateInfoCacheSnapshot> AppLibraryCache::loadUpdateInfoSnapshot(const ArchitectureContext& context) {
    std::lock_guard lock(mutex_);
    removeLegacyUpdateInfoFiles();
    auto path = fileURL(options_.updateInfoCacheFilename);
    if (!path) return std::nullopt;
    auto bytes = readFile(*path);
    if (!bytes) return std::nullopt;  // an unreadable file is not deleted

    auto refuse = [&]() -> std::optional<UpdateInfoCacheSnapshot> {
        removeFile(path);
        return std::nullopt;
    };

    auto key = usableKey();
    if (!key) return refuse();
    auto envelope = decodeRecordText<AuthenticatedUpdateInfoCacheEnvelope>(*bytes, DateEncoding::secondsSince1970,
                                                                            options_.maxFileBytes);
    if (!envelope) return refuse();
    const UpdateInfoCachePayload& payload = envelope->payload;
    // The digest and the tag cover the decoded payload encoded again, never the file's own bytes.
    auto payloadBytes = canonicalJSON(payload);
    if (!payloadBytes) return refuse();
    if (payload.schemaVersion != kUpdateInfoSchemaVersion || payload.hostArchitecture != context.hostArch)
        return refuse();
    if (!(payload.createdAt <= payload.expiresAt)) return refuse();
    if (!(payload.createdAt <= options_.now() + kCreatedAtTolerance)) return refuse();
    if (hexDigest(sha256(*payloadBytes)) != envelope->payloadSHA256) return refuse();
    auto tag = base64DecodeStrict(envelope->authenticationTag);
    if (!tag) return refuse();
    if (!constantTimeEquals(hmacSha256(*key, *payloadBytes), *tag)) return refuse();
    if (!candidateIdsDistinct(payload.entries)) return refuse();
    if (!recordFingerprintsMatch(payload.entries)) return refuse();

    UpdateInfoCacheSnapshot snapshot;
    snapshot.records = payload.entries;
    snapshot.createdAt = payload.createdAt;
    snapshot.expiresAt = payload.expiresAt;
    snapshot.freshness =
        options_.now() <= payload.expiresAt ? UpdateInfoCacheFreshness::fresh : UpdateInfoCacheFreshness::expired;
    return snapshot;
}

void AppLibraryCache::clear() {
    std::lock_guard lock(mutex_);
    removeFile(fileURL(options_.installationCacheFilename));
    removeLegacyInstallationFiles();
    removeFile(fileURL(options_.updateInfoCacheFilename));
    removeLegacyUpdateInfoFiles();
}

}  // namespace tandrel
