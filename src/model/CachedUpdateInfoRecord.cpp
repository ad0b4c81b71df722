/*
 * Builds, writes and reads cache records that pair an update offer with the installation it was
 * found for, tied together by a SHA-256 over their canonical JSON. make cleans the offer first and
 * hashes the cleaned copy, so the hash describes what is stored. appendRecord writes the same
 * canonical text and checks the hash against those very bytes. Cleaning treats links by purpose:
 * pages to visit are stripped down, while download addresses and payload values are kept or
 * dropped whole.
 */
#include "model/CachedUpdateInfoRecord.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/CanonicalJson.h"
#include "base/Crypto.h"
#include "base/Text.h"
#include "model/RecordCoding.h"

namespace tandrel {

namespace {

// The stored fingerprint exactly as written: no path resolution, no trimming.
std::expected<InstalledAppFingerprint, JsonError> decodeStoredFingerprint(const JsonReader& reader) {
    // The record's hash covers these fields as they were written. Resolving the path or trimming
    // the identifier here could change the text, and the hash would no longer match an untouched
    // record.
    TANDREL_TRY_ASSIGN(canonicalPath, reader.required<std::string>("canonicalPath"));
    TANDREL_TRY_ASSIGN(bundleIdentifier, reader.required<std::string>("bundleIdentifier"));
    TANDREL_TRY_ASSIGN(version, reader.required<std::string>("version"));
    TANDREL_TRY_ASSIGN(build, reader.optional<std::string>("build"));
    TANDREL_TRY_ASSIGN(date, reader.optionalDate("executableModificationDate"));
    TANDREL_TRY_ASSIGN(hash, reader.optional<std::string>("codeDirectoryHash"));
    InstalledAppFingerprint fingerprint;
    fingerprint.canonicalPath = std::move(canonicalPath);
    fingerprint.bundleIdentifier = std::move(bundleIdentifier);
    fingerprint.version = std::move(version);
    fingerprint.build = std::move(build);
    fingerprint.executableModificationDate = date;
    fingerprint.codeDirectoryHash = std::move(hash);
    return fingerprint;
}

bool hasSensitiveFragment(std::string_view key) {
    // Fragments are searched for inside the normalized key, which holds letters only, so a
    // fragment with a digit, space or hyphen would never match.
    const std::string normalized = normalizedPayloadKey(key);
    for (std::string_view fragment : kSensitiveKeyFragments)
        if (normalized.find(fragment) != std::string::npos) return true;
    return false;
}

// A text that parses as a URL (which always has a scheme) that is not a clean https address.
bool isUnsafeAddress(std::string_view text) {
    auto url = Url::parse(text);
    // Text that is no URL counts as harmless here; an http address, or an https one with a query,
    // does not.
    return url && !isSafeEvidenceURL(url);
}

// Only a text that opens an object or an array after white space can parse as one: other
// values are never handed to the JSON parser, which reports a failure by throwing.
bool mayBeJsonContainer(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // the parser skips a byte-order mark
    // For two spaces followed by "[1]" the first position is 2 and the answer is true. Empty or
    // blank text has no such position and gives false.
    const auto first = text.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && (text[first] == '{' || text[first] == '[');
}

}  // namespace

InstalledAppFingerprint CachedUpdateInfoRecord::installedFingerprintOf(const AppInstallation& installation) {
    return InstalledAppFingerprint::make(installation.installLocation.string(), installation.bundleIdentifier,
                                         installation.currentVersion, installation.buildNumber, std::nullopt,
                                         std::nullopt);
}

CachedUpdateInfoRecord CachedUpdateInfoRecord::make(const AppUpdateInfo& updateInfo,
                                                    const AppInstallation& installation) {
    CachedUpdateInfoRecord record;
    // This must come before the hash: appendRecord hashes the stored offer, so a hash of the
    // uncleaned one would fail there whenever cleaning changed something.
    record.updateInfo = sanitizedForCache(updateInfo);
    record.installedFingerprint = installedFingerprintOf(installation);
    record.recordFingerprint = computeRecordFingerprint(record.updateInfo, record.installedFingerprint);
    return record;
}

void CachedUpdateInfoRecord::toJson(JsonWriter& writer) const {
    writer.set("updateInfo", updateInfo)
        .set("installedFingerprint", installedFingerprint)
        .set("recordFingerprint", recordFingerprint);
}

// The stored hash is taken over as text and not compared with the other two fields. A caller that
// relies on the match has to compare it with computeRecordFingerprint.
std::expected<CachedUpdateInfoRecord, JsonError> CachedUpdateInfoRecord::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(updateInfo, reader.required<AppUpdateInfo>("updateInfo"));
    TANDREL_TRY_ASSIGN(fingerprintReader, reader.object("installedFingerprint"));
    TANDREL_TRY_ASSIGN(fingerprint, decodeStoredFingerprint(fingerprintReader));
    TANDREL_TRY_ASSIGN(recordFingerprint, reader.required<std::string>("recordFingerprint"));
    return CachedUpdateInfoRecord{std::move(updateInfo), std::move(fingerprint), std::move(recordFingerprint)};
}

// Canonical JSON writes an object's keys in byte order with no space, so an object is its keys
// and values joined in that order: "installedFingerprint" < "recordFingerprint" < "updateInfo".
std::string computeRecordFingerprint(const AppUpdateInfo& updateInfo,
                                     const InstalledAppFingerprint& installedFingerprint) {
    // The recordFingerprint key is left out of the hashed text, since a hash cannot cover its own
    // value.
    std::string text = "{\"installedFingerprint\":";
    // Empty text stands for a value that has no canonical form; it can never equal a hex digest.
    if (!appendCanonicalJSON(text, installedFingerprint)) return {};
    text.append(",\"updateInfo\":");
    if (!appendCanonicalJSON(text, updateInfo)) return {};
    text += '}';
    return hexDigest(sha256(text));
}

std::string CachedUpdateInfoRecordBytes::recordFingerprintOf(std::string_view updateInfo,
                                                            std::string_view installedFingerprint) {
    // Both arguments must already be canonical JSON. The pieces, keys and braces included, have to
    // spell exactly the text computeRecordFingerprint builds, or the two hashes part ways.
    return hexDigest(sha256({"{\"installedFingerprint\":", installedFingerprint, ",\"updateInfo\":", updateInfo, "}"}));
}

// Appends to whatever the buffer already holds. On false the text written so far stays in it, so
// the caller must cut the buffer back to its earlier length.
bool CachedUpdateInfoRecordBytes::appendRecord(std::string& out, const CachedUpdateInfoRecord& record) {
    out.append("{\"installedFingerprint\":");
    // Positions are kept rather than views because a later append may move the buffer. If it held
    // 100 bytes before, the 24 bytes of opening text put this start at 124.
    const std::size_t fingerprintStart = out.size();
    if (!appendCanonicalJSON(out, record.installedFingerprint)) return false;
    const std::size_t fingerprintEnd = out.size();
    out.append(",\"recordFingerprint\":");
    if (!isValidUTF8(record.recordFingerprint)) return false;
    appendJsonStringLiteral(out, record.recordFingerprint);
    out.append(",\"updateInfo\":");
    const std::size_t infoStart = out.size();
    if (!appendCanonicalJSON(out, record.updateInfo)) return false;
    const std::size_t infoEnd = out.size();
    out += '}';
    // Taken only after the last append, so the view stays valid while both parts are hashed in
    // place.
    const std::string_view text = out;
    return recordFingerprintOf(text.substr(infoStart, infoEnd - infoStart),
                               text.substr(fingerprintStart, fingerprintEnd - fingerprintStart)) ==
           record.recordFingerprint;
}

std::optional<Url> sanitizedLinkURL(const std::optional<Url>& url) {
    if (!url) return std::nullopt;
    // Lower case is for the comparison only; the rebuilt link keeps the scheme as written. Since
    // the link is put together from scheme, host, port and path, any user name, password, query
    // and fragment fall away.
    const std::string scheme = toLower(url->scheme());
    if (scheme != "https" && scheme != "http") return std::nullopt;
    auto host = url->host();
    if (!host || host->empty()) return std::nullopt;
    // The host as written; an IPv6 literal gets its brackets back.
    std::string text = url->scheme() + "://";
    // A colon can only occur in an IPv6 host: "::1" becomes "[::1]", which keeps its colons apart
    // from the one before the port.
    text += host->find(':') != std::string::npos ? "[" + *host + "]" : *host;
    if (auto port = url->port()) text += ":" + std::to_string(*port);
    // The encoded path is needed: a decoded "%3F" would turn into a question mark and start a
    // query when the text is parsed again.
    text += url->percentEncodedPath();
    return Url::parse(text);
}

std::optional<Url> isSafeEvidenceURL(const std::optional<Url>& url) {
    if (!url) return std::nullopt;
    if (toLower(url->scheme()) != "https") return std::nullopt;
    auto host = url->host();
    if (!host || host->empty()) return std::nullopt;
    // Such an address is refused, not shortened, because without its query it could lead to
    // something else. A port is allowed.
    if (url->query() || url->user() || url->password() || url->fragment()) return std::nullopt;
    return url;
}

AppUpdateInfo sanitizedForCache(const AppUpdateInfo& updateInfo) {
    AppUpdateInfo copy = updateInfo;
    copy.releaseNotesURL = sanitizedLinkURL(updateInfo.releaseNotesURL);
    copy.downloadURL = isSafeEvidenceURL(updateInfo.downloadURL);
    copy.homepageURL = sanitizedLinkURL(updateInfo.homepageURL);
    // Derived again from the pre-release flag, so the stored pair agrees whatever the offer
    // carried. Fields not named in this function pass through as they are.
    copy.stability = AppUpdateInfo::stabilityFor(updateInfo.isPreRelease);
    copy.actionPayload = redactSensitivePayload(updateInfo.actionPayload);
    return copy;
}

// Spelling variants fall together this way: "API-Key_2" and "apiKey" both become "apikey". Letters
// of other scripts are kept as well.
std::string normalizedPayloadKey(std::string_view key) {
    icu::UnicodeString letters;
    for (char32_t codePoint : codePoints(toLower(key))) {
        const auto c = static_cast<UChar32>(codePoint);
        if (u_isalpha(c)) letters.append(c);
    }
    std::string out;
    letters.toUTF8String(out);
    return out;
}

// Walks the whole document and stops at the first hit. A key is judged before its value, so a
// sensitive name condemns even a null or a number, which on their own are harmless.
bool containsSensitiveContent(const nlohmann::json& value) {
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (hasSensitiveFragment(key)) return true;
            if (containsSensitiveContent(member)) return true;
        }
        return false;
    }
    if (value.is_array()) {
        for (const auto& element : value)
            if (containsSensitiveContent(element)) return true;
        return false;
    }
    if (value.is_string()) return isUnsafeAddress(value.get_ref<const std::string&>());
    return false;
}

std::map<std::string, std::string> redactSensitivePayload(const std::map<std::string, std::string>& payload) {
    std::map<std::string, std::string> kept;
    for (const auto& [key, value] : payload) {
        if (hasSensitiveFragment(key)) continue;
        // The limit is in bytes, and a value of exactly that size stays. Testing it before the
        // parse below also bounds the parser's work.
        if (value.size() > kMaxCachedPayloadValueBytes) continue;
        if (mayBeJsonContainer(value)) {
            auto document = parseJson(value);
            // One sensitive member drops the entire value, not just that member. Text that opens
            // like JSON but does not parse goes on to the address test.
            if (document && (document->is_object() || document->is_array()) && containsSensitiveContent(*document))
                continue;
        }
        if (auto url = Url::parse(value)) {
            // A kept address is stored as the URL type writes it out, which may differ from the
            // original text.
            if (auto safe = isSafeEvidenceURL(url)) kept.emplace(key, safe->absoluteString());
            // Skips the plain-text case below, which would otherwise store the address just
            // refused.
            continue;
        }
        // What remains is ordinary text such as "2.4.1", or JSON without a finding, and is kept
        // unchanged.
        kept.emplace(key, value);
    }
    return kept;
}

}  // namespace tandrel
