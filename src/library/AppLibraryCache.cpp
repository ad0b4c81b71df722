#include "library/AppLibraryCache.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <system_error>

#include "base/CanonicalJson.h"
#include "base/CanonicalJsonSink.h"
#include "base/Crypto.h"
#include "base/FileStamp.h"
#include "base/Files.h"
#include "base/Json.h"
#include "base/JsonPullReader.h"
#include "base/Log.h"
#include "base/TaskGroup.h"
#include "model/RecordCoding.h"

namespace tandrel {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kUpdateInfoSchemaVersion = 1;
// The bytes of a SHA-256 digest and of an HMAC-SHA256 tag.
constexpr std::size_t kDigestBytes = std::tuple_size_v<Sha256Digest>;
// The key beside an installation's own fields in the installation file that holds its read memo.
constexpr std::string_view kReadMemoKey = "bundleReadMemo";
// The key beside an installation's own fields that holds the web site its row was given.
constexpr std::string_view kWebsiteKey = "resolvedWebsite";
// A file may have been written by a clock that was this far ahead.
constexpr double kCreatedAtTolerance = 300;
// A file's elements decoded side by side: so many at once, in runs of so many elements.
constexpr std::size_t kDecodeConcurrency = 8;
constexpr std::size_t kDecodeRun = 64;
// A file that was read and refused is kept under its name with this added, replacing an earlier one.
constexpr std::string_view kAsideSuffix = ".unreadable";

// Decodes the elements of the array that `text` is into `out`, a run of elements at a time, each
// with `decode(index, reader)` (a record, or none when the element is none) over a pull reader of
// its own `depth` levels below the file's limit, side by side on the pool. The records are kept as
// they are decoded: what is held beside them is one run, never anything sized by the number of
// elements the text claims, so a file of a few bytes per element costs no more than its records.
// False when the text is no array, or an element fails or is followed by anything but white space
// (the rest of its run is then skipped, and no further run is read).
template <class Record, class Decode>
bool decodeElementsSideBySide(WorkerPool& pool, std::string_view text, std::size_t depth, std::vector<Record>& out,
                              Decode&& decode) {
    JsonArrayElementSplitter splitter(text);
    std::vector<std::string_view> run;
    std::vector<std::optional<Record>> decoded;
    for (std::size_t first = 0;; first += run.size()) {
        if (!splitter.nextRun(run, kDecodeRun * kDecodeConcurrency)) return false;
        if (run.empty()) return true;
        decoded.clear();
        decoded.resize(run.size());
        std::atomic<bool> failed{false};
        const std::size_t pieces = (run.size() + kDecodeRun - 1) / kDecodeRun;
        TaskGroup(pool, kDecodeConcurrency).forEach(pieces, [&](std::size_t piece) {
            const std::size_t end = std::min(run.size(), (piece + 1) * kDecodeRun);
            for (std::size_t i = piece * kDecodeRun; i < end && !failed.load(std::memory_order_relaxed); ++i) {
                JsonPullReader reader(run[i], kDefaultJsonMaxDepth - depth);
                decoded[i] = decode(first + i, reader);
                if (!decoded[i] || !reader.atEnd()) failed = true;
            }
        });
        if (failed) return false;
        for (auto& record : decoded) out.push_back(std::move(*record));
    }
}

// One installation of the installation file from the element `reader` stands before, with its
// read memo and, when `website` is given, the web site saved with it; none when the element is no
// installation.
std::optional<AppInstallation> installationFrom(JsonPullReader& reader, std::optional<ResolvedWebsite>* website) {
    auto element = JsonReader::ofText(reader, DateEncoding::secondsSince2001);
    if (!element) return std::nullopt;
    auto installation = AppInstallation::fromJson(*element);
    if (!installation) return std::nullopt;
    // A memo or web site that is missing (a file of an earlier version) or unreadable only costs
    // finding it again; the installation itself is kept either way.
    if (auto memo = element->optional<BundleReadMemo>(kReadMemoKey); memo && *memo)
        installation->readMemo.memo = std::move(**memo);
    if (website != nullptr)
        if (auto saved = element->optional<ResolvedWebsite>(kWebsiteKey); saved && *saved) *website = std::move(**saved);
    return std::move(*installation);
}

// The part of the update-information file that is hashed and authenticated, as read; it is
// written by appendCanonicalPayload.
struct UpdateInfoCachePayload {
    std::int64_t schemaVersion = kUpdateInfoSchemaVersion;
    CPUArchitecture hostArchitecture = CPUArchitecture::arm64;
    double createdAt = 0;
    double expiresAt = 0;
    std::vector<CachedUpdateInfoRecord> entries;

    static std::expected<UpdateInfoCachePayload, JsonError> fromJson(const JsonReader& reader) {
        TANDREL_TRY_ASSIGN(schemaVersion, reader.required<std::int64_t>("schemaVersion"));
        TANDREL_TRY_ASSIGN(hostArchitecture, reader.required<CPUArchitecture>("hostArchitecture"));
        TANDREL_TRY_ASSIGN(createdAt, reader.date("createdAt"));
        TANDREL_TRY_ASSIGN(expiresAt, reader.date("expiresAt"));
        TANDREL_TRY_ASSIGN(entries, reader.required<std::vector<CachedUpdateInfoRecord>>("entries"));
        return UpdateInfoCachePayload{schemaVersion, hostArchitecture, createdAt, expiresAt, std::move(entries)};
    }
};

// The whole update-information file, as read; saveUpdateInfo writes it around the payload.
struct AuthenticatedUpdateInfoCacheEnvelope {
    UpdateInfoCachePayload payload;
    std::string payloadSHA256;
    std::string authenticationTag;

    static std::expected<AuthenticatedUpdateInfoCacheEnvelope, JsonError> fromJson(const JsonReader& reader) {
        TANDREL_TRY_ASSIGN(payload, reader.required<UpdateInfoCachePayload>("payload"));
        TANDREL_TRY_ASSIGN(digest, reader.required<std::string>("payloadSHA256"));
        TANDREL_TRY_ASSIGN(tag, reader.required<std::string>("authenticationTag"));
        return AuthenticatedUpdateInfoCacheEnvelope{std::move(payload), std::move(digest), std::move(tag)};
    }
};

// The canonical JSON of a payload, written straight from the records: each record's two parts are
// encoded once, and both its record fingerprint and its entry are made of those bytes. Canonical
// JSON writes an object's keys in byte order with no space, so the payload is its members joined
// in that order. Fails when a value cannot be encoded or a record's fingerprint does not match
// its contents.
// Appends to `out`; false when it cannot be written (what was appended is then meaningless).
// With `drain`, `out` is handed to it whenever it holds a piece of the payload's usual size, and
// once more at the end: drain takes the bytes and empties `out` (false to give up).
bool appendCanonicalPayload(std::string& out, const UpdateInfoRecordStream& entries, double createdAt,
                            double expiresAt, CPUArchitecture hostArchitecture, std::int64_t schemaVersion,
                            const std::function<bool(std::string&)>& drain = {}) {
    constexpr std::size_t kPieceBytes = 64 * 1024;
    auto created = encodeJson(encodeDate(createdAt, DateEncoding::secondsSince1970));
    auto expires = encodeJson(encodeDate(expiresAt, DateEncoding::secondsSince1970));
    auto host = encodeJson(nlohmann::json(std::string(rawValue(hostArchitecture))));
    if (!created || !expires || !host) return false;

    out.append("{\"createdAt\":").append(*created).append(",\"entries\":[");
    // Once a few records are written, room for all of them at that size and a quarter more is
    // kept in one step: growing by doubling would hold the old and the new buffer at once.
    const std::size_t entriesStart = out.size();
    const std::size_t sample = std::min<std::size_t>(entries.count, 16);
    std::size_t written = 0;
    bool appended = true;
    entries.each([&](const CachedUpdateInfoRecord& record) {
        if (written > 0) out += ',';
        if (!CachedUpdateInfoRecordBytes::appendRecord(out, record)) return appended = false;
        ++written;
        if (drain) {
            if (out.size() >= kPieceBytes && !drain(out)) return appended = false;
        } else if (written == sample && sample < entries.count) {
            out.reserve(out.size() + (out.size() - entriesStart) / sample * (entries.count - sample) * 5 / 4 + 256);
        }
        return true;
    });
    if (!appended) return false;
    out.append("],\"expiresAt\":").append(*expires);
    out.append(",\"hostArchitecture\":").append(*host);
    out.append(",\"schemaVersion\":").append(std::to_string(schemaVersion)).append("}");
    return !drain || drain(out);
}

// What a file written by saveUpdateInfo proves about itself before it is parsed: the digest and
// tag of its payload's bytes as stored, and each record's fingerprint recomputed from the bytes of
// its two parts as stored. Canonical JSON reads back to the same bytes, so when the stored payload
// matches the digest these are the figures the re-encoding would give, without encoding anything.
struct StoredPayloadProof {
    std::string digest;
    Sha256Digest tag;
    std::vector<std::string> recordFingerprints;
};

// The literal `expected` at `at`, which then moves past it.
bool consume(std::string_view text, std::size_t& at, std::string_view expected) {
    if (text.substr(at, expected.size()) != expected) return false;
    at += expected.size();
    return true;
}

// The proof of a file in exactly the shape saveUpdateInfo writes; none for any other shape (a
// re-spaced or re-ordered file), which is then checked through the re-encoding alone.
std::optional<StoredPayloadProof> proveStoredPayload(std::string_view file, const std::string& key) {
    constexpr std::size_t kTagCharacters = 44;
    constexpr std::size_t kDigestCharacters = 64;
    constexpr std::string_view kOpening = "{\"authenticationTag\":\"";
    constexpr std::string_view kPayloadKey = "\",\"payload\":";
    constexpr std::string_view kDigestKey = ",\"payloadSHA256\":\"";
    constexpr std::string_view kClosing = "\"}";
    std::size_t at = kOpening.size() + kTagCharacters;
    const std::size_t tail = kDigestKey.size() + kDigestCharacters + kClosing.size();
    if (!file.starts_with(kOpening) || file.size() < at + kPayloadKey.size() + tail) return std::nullopt;
    if (!consume(file, at, kPayloadKey)) return std::nullopt;
    const std::size_t payloadEnd = file.size() - tail;
    if (file.substr(payloadEnd, kDigestKey.size()) != kDigestKey || !file.ends_with(kClosing)) return std::nullopt;
    const std::string_view payload = file.substr(at, payloadEnd - at);

    // The tag first: only a payload sealed under the key is walked record by record.
    StoredPayloadProof proof;
    proof.tag = hmacSha256(key, payload);
    const std::optional<std::string> storedTag = base64DecodeStrict(file.substr(kOpening.size(), kTagCharacters));
    if (!storedTag || !constantTimeEquals(proof.tag, *storedTag)) return std::nullopt;
    std::size_t pos = 0;
    if (!consume(payload, pos, "{\"createdAt\":")) return std::nullopt;
    pos = jsonValueEnd(payload, pos);
    if (pos == std::string_view::npos || !consume(payload, pos, ",\"entries\":[")) return std::nullopt;
    while (pos < payload.size() && payload[pos] != ']') {
        if (!proof.recordFingerprints.empty() && !consume(payload, pos, ",")) return std::nullopt;
        if (!consume(payload, pos, "{\"installedFingerprint\":")) return std::nullopt;
        const std::size_t fingerprintStart = pos;
        pos = jsonValueEnd(payload, pos);
        if (pos == std::string_view::npos) return std::nullopt;
        const std::string_view fingerprint = payload.substr(fingerprintStart, pos - fingerprintStart);
        if (!consume(payload, pos, ",\"recordFingerprint\":")) return std::nullopt;
        pos = jsonValueEnd(payload, pos);
        if (pos == std::string_view::npos || !consume(payload, pos, ",\"updateInfo\":")) return std::nullopt;
        const std::size_t infoStart = pos;
        pos = jsonValueEnd(payload, pos);
        if (pos == std::string_view::npos) return std::nullopt;
        const std::string_view info = payload.substr(infoStart, pos - infoStart);
        if (!consume(payload, pos, "}")) return std::nullopt;
        proof.recordFingerprints.push_back(CachedUpdateInfoRecordBytes::recordFingerprintOf(info, fingerprint));
    }
    if (!consume(payload, pos, "]")) return std::nullopt;
    proof.digest = hexDigest(sha256(payload));
    return proof;
}

// The envelope of an update-information file read front to back: its entries are decoded into
// `entries` one at a time, each straight from its text, and the rest comes
// back as the envelope's document with an empty entries array, holding the last value of a
// repeated key as a whole document would. None when the text is no JSON or an entry is no record.
std::optional<nlohmann::json> readEnvelope(std::string_view text, std::vector<CachedUpdateInfoRecord>& entries,
                                           WorkerPool* pool) {
    JsonPullReader reader(text);
    nlohmann::json envelope = nlohmann::json::object();
    // Reads the rest of the member under `key` into `object` as a document.
    const auto keep = [&](nlohmann::json& object, std::string key) {
        std::optional<nlohmann::json> value = reader.readDocument();
        if (!value) return false;
        object[std::move(key)] = std::move(*value);
        return true;
    };
    std::string_view key;
    if (!reader.beginObject()) return std::nullopt;
    while (reader.nextMember(key)) {
        if (key != "payload" || reader.peek() != JsonPullReader::Kind::object) {
            if (!keep(envelope, std::string(key))) return std::nullopt;
            continue;
        }
        nlohmann::json payload = nlohmann::json::object();
        reader.beginObject();
        while (reader.nextMember(key)) {
            if (key != "entries" || reader.peek() != JsonPullReader::Kind::array) {
                if (!keep(payload, std::string(key))) return std::nullopt;
                continue;
            }
            entries.clear();
            payload["entries"] = nlohmann::json::array();
            if (pool != nullptr) {
                // Split at the entries' ends and decoded side by side, each entry checked by its
                // own reader, three levels below the file's (envelope, payload, entries).
                std::string_view array;
                if (!reader.readUncheckedRaw(array)) return std::nullopt;
                const bool read = decodeElementsSideBySide(
                    *pool, array, 3, entries,
                    [&](std::size_t index, JsonPullReader& entryReader) -> std::optional<CachedUpdateInfoRecord> {
                        auto entry = JsonReader::ofText(entryReader, DateEncoding::secondsSince1970,
                                                        json_detail::indexPath("payload.entries", index));
                        if (!entry) return std::nullopt;
                        auto record = CachedUpdateInfoRecord::fromJson(*entry);
                        if (!record) return std::nullopt;
                        return std::move(*record);
                    });
                if (!read) return std::nullopt;
                continue;
            }
            reader.beginArray();
            for (std::size_t index = 0; reader.nextElement(); ++index) {
                auto entry = JsonReader::ofText(reader, DateEncoding::secondsSince1970,
                                                json_detail::indexPath("payload.entries", index));
                if (!entry) return std::nullopt;
                auto record = CachedUpdateInfoRecord::fromJson(*entry);
                if (!record) return std::nullopt;
                entries.push_back(std::move(*record));
            }
        }
        envelope["payload"] = std::move(payload);
    }
    if (!reader.atEnd()) return std::nullopt;
    return envelope;
}

// Whether the envelope carries a seal of the form saveUpdateInfo writes -- a tag that is the
// base64 text of 32 bytes and a digest of 64 lower-case hexadecimal digits -- read before anything
// of the payload is decoded: a file without one is refused having cost a walk of its text. The
// last value of a repeated key counts, as when the envelope is decoded.
bool carriesSeal(std::string_view text) {
    JsonPullReader reader(text);
    std::optional<std::string> tag;
    std::optional<std::string> digest;
    std::string_view key;
    if (!reader.beginObject()) return false;
    while (reader.nextMember(key)) {
        std::optional<std::string>* kept = key == "authenticationTag" ? &tag : key == "payloadSHA256" ? &digest : nullptr;
        if (kept == nullptr) {
            if (!reader.skipValue()) return false;
            continue;
        }
        std::string value;
        if (!reader.readString(value)) return false;
        *kept = std::move(value);
    }
    if (!reader.atEnd() || !tag || !digest) return false;
    const std::optional<std::string> tagBytes = base64DecodeStrict(*tag);
    return tagBytes && tagBytes->size() == kDigestBytes && digest->size() == 2 * kDigestBytes &&
           std::all_of(digest->begin(), digest->end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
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
    if (found && found->size() == kUpdateInfoCacheKeyBytes) return std::move(*found);
    if (found) {
        // Not a key this store wrote: it is replaced by a fresh one, and a cache file sealed under
        // it fails its check at the next load and is written again. Only this item is touched.
        writeLog("The update-information cache key has " + std::to_string(found->size()) + " bytes, not " +
                     std::to_string(kUpdateInfoCacheKeyBytes) + ": it is replaced and the cache is rebuilt",
                 UpdateLogLevel::error, "AppLibraryCache");
        auto removed = keychain.remove(kUpdateInfoCacheKeychainService, kUpdateInfoCacheKeychainAccount);
        if (!removed && removed.error().kind != KeychainError::Kind::itemNotFound) return std::nullopt;
    } else if (found.error().kind != KeychainError::Kind::itemNotFound) {
        return std::nullopt;
    }

    const std::vector<std::uint8_t> fresh = secureRandomBytes(kUpdateInfoCacheKeyBytes);
    auto added = keychain.add(kUpdateInfoCacheKeychainService, kUpdateInfoCacheKeychainAccount, fresh);
    if (added) return std::string(fresh.begin(), fresh.end());
    if (added.error().kind != KeychainError::Kind::duplicateItem) return std::nullopt;
    // Another process stored its key first: use that one.
    auto again = keychain.find(kUpdateInfoCacheKeychainService, kUpdateInfoCacheKeychainAccount);
    if (!again || again->size() != kUpdateInfoCacheKeyBytes) return std::nullopt;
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
    if (!key || key->size() != kUpdateInfoCacheKeyBytes) return std::nullopt;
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

std::optional<fs::path> AppLibraryCache::asideURL(std::string_view fileName) const {
    return fileURL(std::string(fileName) + std::string(kAsideSuffix));
}

void AppLibraryCache::setAside(const std::optional<fs::path>& path, const std::optional<FileStamp>& stamp) const {
    if (!path) return;
    // Only the file that was read: a file saved in its place since is left alone.
    if (stamp && FileStamp::of(*path) != stamp) return;
    std::error_code error;
    fs::rename(*path, fs::path(path->string() + std::string(kAsideSuffix)), error);
    if (error) fs::remove(*path, error);  // it must not be met again either way
}

void AppLibraryCache::removeLegacyUpdateInfoFiles() const {
    for (const auto& name : options_.legacyUpdateInfoCacheFilenames) removeFile(fileURL(name));
}

void AppLibraryCache::removeLegacyInstallationFiles() const {
    for (const auto& name : options_.legacyInstallationCacheFilenames) removeFile(fileURL(name));
}

std::vector<AppInstallation> AppLibraryCache::loadInstallations(WorkerPool* pool,
                                                               std::vector<SharedOptional<ResolvedWebsite>>* websites) {
    if (websites != nullptr) websites->clear();
    std::optional<std::string> bytes;
    std::optional<FileStamp> stamp;
    {
        // The file is read in its turn; decoding what was read needs no turn, so it may run beside
        // the next operation (a warm start reads the update information meanwhile).
        std::lock_guard lock(mutex_);
        auto path = fileURL(options_.installationCacheFilename);
        if (!path) return {};
        stamp = FileStamp::of(*path);
        bytes = readFile(*path);
    }
    if (!bytes) return {};
    // The file is read element by element straight into the installations, each from its text:
    // no document is made of the file or of an element.
    std::vector<AppInstallation> installations;
    // The saved web sites by element, gathered beside the installations as the elements are decoded.
    std::mutex websitesMutex;
    std::vector<std::pair<std::size_t, ResolvedWebsite>> found;
    const auto decode = [&](std::size_t index, JsonPullReader& reader) {
        std::optional<ResolvedWebsite> website;
        auto installation = installationFrom(reader, websites != nullptr ? &website : nullptr);
        if (website) {
            std::lock_guard lock(websitesMutex);
            found.emplace_back(index, std::move(*website));
        }
        return installation;
    };
    const auto withWebsites = [&] {
        if (websites != nullptr) {
            websites->resize(installations.size());
            for (auto& [index, website] : found) (*websites)[index] = std::move(website);
        }
        return std::move(installations);
    };
    if (pool != nullptr) {
        // Split at the elements' ends and decoded side by side, each element checked by its own
        // reader one level below the file's.
        if (decodeElementsSideBySide(*pool, *bytes, 1, installations, decode)) return withWebsites();
    } else {
        JsonPullReader reader(*bytes);
        bool read = reader.beginArray();
        while (read && reader.nextElement()) {
            auto installation = decode(installations.size(), reader);
            if (!installation) {
                read = false;
                break;
            }
            installations.push_back(std::move(*installation));
        }
        if (read && reader.atEnd()) return withWebsites();
    }
    // Read, and no list of installations: the file is set aside, so that the next launch does not
    // meet it again (a scan writes a new one) -- unless a save has replaced it meanwhile.
    installations = {};
    bytes.reset();
    std::lock_guard lock(mutex_);
    setAside(fileURL(options_.installationCacheFilename), stamp);
    return {};
}

void AppLibraryCache::saveInstallations(const std::vector<AppInstallation>& installations,
                                        const std::vector<SharedOptional<ResolvedWebsite>>& websites) {
    std::lock_guard lock(mutex_);
    auto path = fileURL(options_.installationCacheFilename);
    if (!path) return;
    // The file's text is written straight from the installations, as encodeJson would write the
    // document of them, without building that document.
    std::string bytes;
    CanonicalJsonSink sink(bytes);
    sink.beginArray();
    // Once a few installations are written, room for all of them at that size and a quarter more is
    // kept in one step: growing by doubling would hold the old and the new buffer at once.
    const std::size_t sample = std::min<std::size_t>(installations.size(), 16);
    for (std::size_t i = 0; i < installations.size(); ++i) {
        sink.element();
        sink.beginObject();
        JsonWriter writer(sink, DateEncoding::secondsSince2001);
        installations[i].toJson(writer);
        if (const auto& memo = installations[i].readMemo.memo) writer.set(kReadMemoKey, *memo);
        if (i < websites.size() && websites[i]) writer.set(kWebsiteKey, *websites[i]);
        sink.endObject();
        if (i + 1 == sample && sample < installations.size())
            bytes.reserve(bytes.size() / sample * installations.size() * 5 / 4 + 256);
    }
    sink.endArray();
    if (!sink.ok()) return;
    if (!createPrivateFolder(options_.baseDirectory)) return;
    if (!atomicWrite(*path, bytes, 0600)) return;
    removeLegacyInstallationFiles();
}

UpdateInfoRecordStream UpdateInfoRecordStream::of(const std::vector<CachedUpdateInfoRecord>& records) {
    return {records.size(), [&records](const Visit& visit) {
                for (const CachedUpdateInfoRecord& record : records)
                    if (!visit(record)) return;
            }};
}

void AppLibraryCache::saveUpdateInfo(const std::vector<CachedUpdateInfoRecord>& records,
                                     const ArchitectureContext& context, std::optional<UpdateInfoCacheStamps> carried) {
    saveStreamedUpdateInfo(UpdateInfoRecordStream::of(records), context, carried);
}

void AppLibraryCache::saveStreamedUpdateInfo(const UpdateInfoRecordStream& stream, const ArchitectureContext& context,
                                             std::optional<UpdateInfoCacheStamps> carried) {
    std::lock_guard lock(mutex_);
    // Two records of one candidate are found as they come; the file is then not written.
    std::set<Uuid> ids;
    bool distinct = true;
    const UpdateInfoRecordStream records{stream.count, [&](const UpdateInfoRecordStream::Visit& visit) {
                                             stream.each([&](const CachedUpdateInfoRecord& record) {
                                                 distinct = ids.insert(record.updateInfo.id).second;
                                                 return distinct && visit(record);
                                             });
                                         }};
    auto path = fileURL(options_.updateInfoCacheFilename);
    if (!path) return;
    auto key = usableKey();
    if (!key) return;

    // The file is the canonical JSON of the envelope:
    // {"authenticationTag":"<tag>","payload":<payload>,"payloadSHA256":"<hex>"}. The payload goes
    // to the file a piece at a time as it is encoded, through both digests, so it is never held
    // whole (a megabyte and more at a thousand applications, beside everything else a check run's
    // end holds). The tag, the base64 text of a 32-byte HMAC, always has 44 characters, so its
    // place is kept and filled in once the payload is there.
    constexpr std::size_t kTagCharacters = 44;
    double createdAt = options_.now();
    double expiresAt = createdAt + options_.updateInfoTTL;
    if (carried) {
        createdAt = std::min(createdAt, carried->createdAt);
        expiresAt = std::min(expiresAt, carried->expiresAt);
    }
    if (!(createdAt <= expiresAt)) return;
    if (!createPrivateFolder(options_.baseDirectory)) return;

    const auto writeEnvelope = [&](AtomicFileContents& file) {
        const std::string opening = "{\"authenticationTag\":\"" + std::string(kTagCharacters, ' ') + "\",\"payload\":";
        const std::size_t tagStart = opening.find(' ');
        if (!file.append(opening)) return false;
        HmacSha256Hasher tagHasher(*key);
        Sha256Hasher digestHasher;
        std::string piece;
        const auto drain = [&](std::string& bytes) {
            tagHasher.update(bytes);
            digestHasher.update(bytes);
            const bool written = file.append(bytes);
            bytes.clear();
            return written;
        };
        // A record that does not match its fingerprint, a value with no JSON form, a candidate
        // twice: nothing is written.
        if (!appendCanonicalPayload(piece, records, createdAt, expiresAt, context.hostArch, kUpdateInfoSchemaVersion,
                                    drain) ||
            !distinct)
            return false;
        const std::string tag = base64Encode(tagHasher.finish());
        const std::string digest = hexDigest(digestHasher.finish());
        if (tag.size() != kTagCharacters) return false;
        return file.overwrite(tagStart, tag) && file.append(",\"payloadSHA256\":\"" + digest + "\"}");
    };
    // The temporary file is 0600 from its creation, so the file never exists with wider permissions.
    AtomicWriteOptions writeOptions;
    writeOptions.mode = 0600;
    if (!atomicWrite(*path, writeEnvelope, writeOptions)) return;
    removeLegacyUpdateInfoFiles();
}

std::optional<UpdateInfoCacheSnapshot> AppLibraryCache::loadUpdateInfoSnapshot(const ArchitectureContext& context,
                                                                               WorkerPool* pool) {
    std::lock_guard lock(mutex_);
    removeLegacyUpdateInfoFiles();
    auto path = fileURL(options_.updateInfoCacheFilename);
    if (!path) return std::nullopt;
    const std::optional<FileStamp> stamp = FileStamp::of(*path);
    auto bytes = readFile(*path);
    if (!bytes) return std::nullopt;  // a file refused before reading (not ours, too large) is left

    auto refuse = [&]() -> std::optional<UpdateInfoCacheSnapshot> {
        setAside(path, stamp);
        return std::nullopt;
    };

    auto key = usableKey();
    if (!key) return refuse();
    if (!carriesSeal(*bytes)) return refuse();
    const std::optional<StoredPayloadProof> proof = proveStoredPayload(*bytes, *key);
    std::optional<AuthenticatedUpdateInfoCacheEnvelope> envelope;
    {
        std::vector<CachedUpdateInfoRecord> entries;
        if (proof) entries.reserve(proof->recordFingerprints.size());
        std::optional<nlohmann::json> document = readEnvelope(*bytes, entries, pool);
        bytes.reset();
        if (!document) return refuse();
        auto decoded = decodeRecord<AuthenticatedUpdateInfoCacheEnvelope>(*document, DateEncoding::secondsSince1970);
        if (!decoded) return refuse();
        envelope = std::move(*decoded);
        // The document held an array there (decoding needs one), empty: its entries are these.
        envelope->payload.entries = std::move(entries);
    }
    UpdateInfoCachePayload& payload = envelope->payload;
    if (payload.schemaVersion != kUpdateInfoSchemaVersion || payload.hostArchitecture != context.hostArch)
        return refuse();
    if (!(payload.createdAt <= payload.expiresAt)) return refuse();
    if (!(payload.createdAt <= options_.now() + kCreatedAtTolerance)) return refuse();
    auto tag = base64DecodeStrict(envelope->authenticationTag);
    if (!tag) return refuse();
    // The digest and the tag cover the canonical encoding of the decoded payload, and every record
    // fingerprint is checked against its record. A file as saveUpdateInfo writes it holds those
    // canonical bytes already: when its stored payload matches the digest and the tag, and every
    // record matches the fingerprint recomputed from its stored parts, nothing needs encoding
    // again. Any other file (re-spaced, re-ordered, or failing a check) goes through the
    // re-encoding, which alone decides.
    bool proven = false;
    if (proof && proof->recordFingerprints.size() == payload.entries.size() &&
        proof->digest == envelope->payloadSHA256 && constantTimeEquals(proof->tag, *tag)) {
        proven = true;
        for (std::size_t i = 0; proven && i < payload.entries.size(); ++i)
            proven = proof->recordFingerprints[i] == payload.entries[i].recordFingerprint;
    }
    if (!proven) {
        std::string payloadBytes;
        if (!appendCanonicalPayload(payloadBytes, UpdateInfoRecordStream::of(payload.entries), payload.createdAt, payload.expiresAt,
                                    payload.hostArchitecture, payload.schemaVersion))
            return refuse();
        if (hexDigest(sha256(payloadBytes)) != envelope->payloadSHA256) return refuse();
        if (!constantTimeEquals(hmacSha256(*key, payloadBytes), *tag)) return refuse();
    }
    if (!candidateIdsDistinct(payload.entries)) return refuse();

    UpdateInfoCacheSnapshot snapshot;
    snapshot.records = std::move(payload.entries);
    snapshot.createdAt = payload.createdAt;
    snapshot.expiresAt = payload.expiresAt;
    snapshot.freshness =
        options_.now() <= payload.expiresAt ? UpdateInfoCacheFreshness::fresh : UpdateInfoCacheFreshness::expired;
    // Either way every record's fingerprint was found to match its parts: in the stored bytes, or
    // in the re-encoding, which refuses a record that does not match.
    snapshot.recordFingerprintsChecked = true;
    return snapshot;
}

void AppLibraryCache::clear() {
    std::lock_guard lock(mutex_);
    removeFile(fileURL(options_.installationCacheFilename));
    removeLegacyInstallationFiles();
    removeFile(fileURL(options_.updateInfoCacheFilename));
    removeLegacyUpdateInfoFiles();
    removeFile(asideURL(options_.installationCacheFilename));
    removeFile(asideURL(options_.updateInfoCacheFilename));
}

}  // namespace tandrel
