#pragma once

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/JsonError.h"
#include "base/Url.h"
#include "model/AppInstallation.h"
#include "model/AppUpdateInfo.h"
#include "model/InstalledAppFingerprint.h"

namespace tandrel {

// One cached update candidate with the fingerprint of the installation it was found for and its
// own record fingerprint. The candidate is always the cache-safe copy (sanitizedForCache), so no
// credential, query or secret payload value reaches the disk.
//
// JSON: exactly the keys "updateInfo", "installedFingerprint" and "recordFingerprint", all
// required. Decoding checks nothing (validation recomputes the fingerprint) and keeps the stored
// fingerprint exactly as written, so that a recomputed record fingerprint covers what is on disk.
struct CachedUpdateInfoRecord {
    AppUpdateInfo updateInfo;
    InstalledAppFingerprint installedFingerprint;
    // 64 lower-case hexadecimal digits; empty when the pair cannot be encoded.
    std::string recordFingerprint;

    bool operator==(const CachedUpdateInfoRecord&) const = default;

    // The record of a candidate for an installation: the cache-safe copy of the candidate, the
    // fingerprint built from the installation record (path standardised with symbolic links
    // resolved; identifier, version and build trimmed; no executable date or code-directory hash)
    // and the record fingerprint of the two.
    static CachedUpdateInfoRecord make(const AppUpdateInfo& updateInfo, const AppInstallation& installation);

    // The fingerprint of an installation record as a cached record stores it.
    static InstalledAppFingerprint installedFingerprintOf(const AppInstallation& installation);

    void toJson(JsonWriter& writer) const;
    static std::expected<CachedUpdateInfoRecord, JsonError> fromJson(const JsonReader& reader);
};

// A cached candidate as the update-information cache hands it out.
struct CachedUpdateInfoProvenance {
    CachedUpdateInfoRecord record;
    double createdAt = 0;  // seconds since 1970
    double expiresAt = 0;

    bool operator==(const CachedUpdateInfoProvenance&) const = default;
};

// What a conditional re-request of a cached candidate's source needs.
struct ConditionalRequestEvidence {
    std::optional<std::string> entityTag;
    std::optional<std::string> lastModified;
    std::optional<std::string> releaseIdentifier;  // release tag, else build, else version

    bool operator==(const ConditionalRequestEvidence&) const = default;
};

// The hex SHA-256 of the canonical JSON of {"installedFingerprint": ..., "updateInfo": ...};
// empty when the pair cannot be encoded (a non-finite number, text that is not UTF-8).
std::string computeRecordFingerprint(const AppUpdateInfo& updateInfo,
                                     const InstalledAppFingerprint& installedFingerprint);

// The canonical JSON of a record's two parts: the record fingerprint and the record's entry in a
// canonical document are both made of these bytes, so each part is encoded once.
struct CachedUpdateInfoRecordBytes {
    // computeRecordFingerprint over the canonical JSON of the two parts as given (for instance
    // as written into a document, or as stored in a file).
    static std::string recordFingerprintOf(std::string_view updateInfo, std::string_view installedFingerprint);
    // Appends the canonical JSON of the whole record,
    // {"installedFingerprint":...,"recordFingerprint":"...","updateInfo":...}, encoding each part
    // once straight into `out`. False when a part cannot be encoded or the record's fingerprint
    // does not match its parts (what was appended is then meaningless).
    static bool appendRecord(std::string& out, const CachedUpdateInfoRecord& record);
};

// The cache-safe copy of a candidate: links cleaned (sanitizedLinkURL), the download address kept
// only when it is a clean https address, stability derived from the pre-release flag, and the
// payload without entries that could carry secrets (redactSensitivePayload).
AppUpdateInfo sanitizedForCache(const AppUpdateInfo& updateInfo);

// A link shown to the user (release notes, home page) without user, password, query and fragment;
// none unless its scheme is http or https (any letter case) and it has a host.
std::optional<Url> sanitizedLinkURL(const std::optional<Url>& url);

// The URL itself when it is https with a host and has no query, user, password or fragment; else
// none. Nothing is removed: an address with a query is refused, not cleaned.
std::optional<Url> isSafeEvidenceURL(const std::optional<Url>& url);

// Key fragments that mark a payload entry as a possible secret: a key whose letters, lower-cased,
// contain one of them is dropped. The last six cover API keys, access and refresh tokens, private
// keys, bearer values and sessions; "token" alone is not among them (it names cask tokens).
inline constexpr std::array<std::string_view, 16> kSensitiveKeyFragments = {
    "authorization", "command", "cookie", "credential", "header", "password", "path", "secret", "signedurl", "output",
    "apikey", "accesstoken", "refreshtoken", "privatekey", "bearer", "session"};

// Values longer than this (UTF-8 bytes) are dropped without being examined.
inline constexpr std::size_t kMaxCachedPayloadValueBytes = 8192;

// The key lower-cased with every character that is not a letter removed ("Signed-URL" -> "signedurl").
std::string normalizedPayloadKey(std::string_view key);

// The action payload without the entries that could carry secrets: sensitive keys, values over
// 8192 bytes, JSON objects or arrays holding a sensitive key or an unsafe address, and addresses
// that isSafeEvidenceURL refuses. Other entries are kept unchanged.
std::map<std::string, std::string> redactSensitivePayload(const std::map<std::string, std::string>& payload);

// Whether a parsed JSON value holds a sensitive key (at any depth) or a string that is an address
// isSafeEvidenceURL refuses.
bool containsSensitiveContent(const nlohmann::json& value);

}  // namespace tandrel
