/*
 * Timestamps, checks and serialises the record of one application replacement. Stamping lifts
 * updatedAt to at least the other dates, which is the order that validation later demands, so
 * dates are set first, then the stamp, then the record is validated. Writing and reading use the
 * same keys, and reading checks only that values are present and of the right type. A record that
 * has been read therefore still has to be validated before its contents are relied on.
 */
#include "recovery/UpdateTransactionRecord.h"

#include <algorithm>
#include <set>

#include "base/Json.h"
#include "base/Text.h"
#include "recovery/SealedRecordJson.h"

namespace tandrel {

// Kinds that share a text stay distinct for callers through kind. The version carried by
// unsupportedSchema is not shown to the user.
std::string UpdateTransactionJournalError::description() const {
    switch (kind) {
        case Kind::unsupportedSchema:
        case Kind::invalidRecord:
            return "Tandrel could not create a valid recovery record. No installation changes were made.";
        case Kind::applicationSupportUnavailable:
            return "Tandrel could not locate its protected recovery storage. No installation changes were made.";
        case Kind::persistenceFailed:
        case Kind::persistenceVerificationFailed:
            return "Tandrel could not durably verify its recovery record. No installation changes were made.";
        case Kind::unsafeJournalFile:
            return "Tandrel found an unsafe recovery record and stopped before changing an application.";
        case Kind::recordNotFound:
            return "Tandrel could not find the recovery record for this update. The operation stopped safely.";
    }
    return {};
}

namespace {

using Error = UpdateTransactionJournalError;

// No code point of general category Cc (U+0000-U+001F, U+007F-U+009F).
bool freeOfControlCharacters(std::string_view text) {
    // Tests decoded code points, not bytes: "À" is U+00C0 and passes, although its UTF-8 form
    // contains the byte 0x80, which would fall in the refused range.
    return std::ranges::none_of(codePoints(text), [](char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); });
}

// Not empty, at most `maxCharacters` user-perceived characters, no control character.
bool isBoundedText(std::string_view text, std::size_t maxCharacters) {
    // The limit is inclusive and counts what a reader sees as one character, so a letter with a
    // combining accent counts once and the byte length may be larger than the limit.
    return !text.empty() && freeOfControlCharacters(text) && graphemeCount(text) <= maxCharacters;
}

// An absolute path already in its standardised form with the symbolic links of its existing
// part resolved: a path through a link, with "." or "..", or with a trailing "/" is not one.
bool isCanonicalAbsolutePath(std::string_view path) {
    // A string_view can carry a NUL, where a C file call would stop reading and so see a different
    // path from the one stored.
    if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
    if (graphemeCount(path) > 1024) return false;
    // The comparison depends on the file system at the time of the call: a path that passed when
    // saved can fail later if one of its folders has become a link.
    return canonicalBundlePath(path) == path;
}

// ^[A-Z0-9]{10}$
bool isTeamIdentifier(std::string_view text) {
    // Explicit ranges keep the test independent of the locale, which isalnum is not. Any byte of a
    // multi-byte character fails, so ten bytes are ten characters.
    return text.size() == 10 && std::ranges::all_of(text, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// ^[A-Za-z0-9._-]{1,128}$
bool isErrorCode(std::string_view text) {
    return !text.empty() && text.size() <= 128 && std::ranges::all_of(text, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// The set drops repeats, so {7, 9, 7} shrinks from three values to two and is reported. An empty
// list has none.
template <class T>
bool hasDuplicates(const std::vector<T>& values) {
    return std::set<T>(values.begin(), values.end()).size() != values.size();
}

}  // namespace

// Set committedAt or verifiedRelaunchAt before calling this, because a later date assigned
// afterwards would lie past updatedAt and fail validate. With startedAt 100 and updatedAt 250, a
// clock reading 200 leaves 250, and one reading 300 gives 300. An absent date is replaced by now,
// so it has no effect on the maximum.
double UpdateTransactionRecord::stamp(double now) {
    updatedAt = std::max({now, updatedAt, startedAt, committedAt.value_or(now), verifiedRelaunchAt.value_or(now)});
    return updatedAt;
}

std::expected<void, UpdateTransactionJournalError> UpdateTransactionRecord::validate() const {
    // Comes first because the rules below describe version 1, and a record of another version
    // should be reported as such and not as invalid.
    if (schemaVersion != 1) return std::unexpected(Error::unsupportedSchema(schemaVersion));
    // Called on the spot, so each rule can simply return false and all of them end in the single
    // invalidRecord below.
    const auto valid = [&]() -> bool {
        if (!isBoundedText(source.rawValue, 128)) return false;
        if (!isLowerHexSHA256(candidateFingerprint.rawValue)) return false;
        if (!isCanonicalAbsolutePath(targetPath)) return false;
        // Equality with targetPath, just found canonical, makes the fingerprint's path canonical
        // too without resolving it again.
        if (originalFingerprint.canonicalPath != targetPath) return false;
        if (originalFingerprint.bundleIdentifier.empty()) return false;
        // The bundle identifier may differ from the installed one only when a migration identifier
        // is present. Its presence is what counts here; its value is not examined.
        if (originalFingerprint.bundleIdentifier != expectedIdentity.bundleIdentifier &&
            !authenticatedPublisherMigrationID) {
            return false;
        }
        if (!isBoundedText(expectedIdentity.bundleIdentifier, 512)) return false;
        if (!isBoundedText(expectedIdentity.version, 256)) return false;
        // Equal dates pass, so a record stamped at the moment it starts is valid.
        if (updatedAt < startedAt) return false;
        // Zero and negative numbers do not name a single process; kill(), for one, reads them as
        // process groups.
        if (std::ranges::any_of(processIdentifiers, [](std::int32_t pid) { return pid < 1; })) return false;
        if (hasDuplicates(processIdentifiers) || hasDuplicates(mountedVolumes)) return false;
        if (committedAt && (*committedAt < startedAt || *committedAt > updatedAt)) return false;
        // Together with the checks above this enforces startedAt <= committedAt <=
        // verifiedRelaunchAt <= updatedAt. The dates 100, 150, 180 and 180 pass, while a relaunch
        // date without a commit date fails.
        if (verifiedRelaunchAt &&
            (!committedAt || *verifiedRelaunchAt < *committedAt || *verifiedRelaunchAt > updatedAt)) {
            return false;
        }
        // An absent optional passes; the format matters only once a value is there.
        if (expectedIdentity.teamIdentifier && !isTeamIdentifier(*expectedIdentity.teamIdentifier)) return false;
        if (expectedIdentity.build && !isBoundedText(*expectedIdentity.build, 256)) return false;
        if (stagedPath && !isCanonicalAbsolutePath(*stagedPath)) return false;
        if (backupPath && !isCanonicalAbsolutePath(*backupPath)) return false;
        // An empty list passes, as all_of is true when there is nothing to test.
        if (!std::ranges::all_of(mountedVolumes, isCanonicalAbsolutePath)) return false;
        if (lastErrorCode && !isErrorCode(*lastErrorCode)) return false;
        return true;
    }();
    if (!valid) return std::unexpected(Error{Error::Kind::invalidRecord});
    return {};
}

// fromJson below reads these same names, so a key renamed here must be renamed there as well.
void DurableExpectedApplicationIdentity::toJson(JsonWriter& writer) const {
    writer.set("build", build);
    writer.set("bundleIdentifier", bundleIdentifier);
    writer.set("teamIdentifier", teamIdentifier);
    writer.set("version", version);
}

std::expected<DurableExpectedApplicationIdentity, JsonError> DurableExpectedApplicationIdentity::fromJson(
    const JsonReader& reader) {
    DurableExpectedApplicationIdentity identity;
    // Two layers: the outer result reports a value that could not be read, the inner optional is
    // empty when there is none. The move below may thus assign an empty optional, which is not an
    // error.
    auto build = reader.optional<std::string>("build");
    if (!build) return std::unexpected(build.error());
    identity.build = std::move(*build);
    auto bundleIdentifier = reader.required<std::string>("bundleIdentifier");
    if (!bundleIdentifier) return std::unexpected(bundleIdentifier.error());
    identity.bundleIdentifier = std::move(*bundleIdentifier);
    auto team = reader.optional<std::string>("teamIdentifier");
    if (!team) return std::unexpected(team.error());
    identity.teamIdentifier = std::move(*team);
    auto version = reader.required<std::string>("version");
    if (!version) return std::unexpected(version.error());
    identity.version = std::move(*version);
    return identity;
}

// The seal is computed over the encoded bytes, so changing a key or the form of a value here
// changes what existing seals are compared with. Dates go through writer.date because memory
// counts from 1970 and storage from 2001: 978307260 is stored as 60, and a plain set would be off
// by 978307200 seconds.
void UpdateTransactionRecord::toJson(JsonWriter& writer) const {
    writer.set("authenticatedPublisherMigrationID", authenticatedPublisherMigrationID);
    writer.set("backupPath", backupPath);
    writer.set("candidateFingerprint", candidateFingerprint.rawValue);
    writer.set("candidateID", candidateID);
    writer.date("committedAt", committedAt);
    writer.set("expectedIdentity", expectedIdentity);
    writer.set("lastErrorCode", lastErrorCode);
    writer.set("mountedVolumes", mountedVolumes);
    writer.set("operationID", operationID);
    writer.set("originalFingerprint", originalFingerprint);
    writer.set("phase", phase);
    writer.set("processIdentifiers", processIdentifiers);
    writer.set("schemaVersion", schemaVersion);
    writer.set("source", source.rawValue);
    writer.set("stagedPath", stagedPath);
    writer.date("startedAt", startedAt);
    writer.set("targetPath", targetPath);
    writer.date("updatedAt", updatedAt);
    writer.date("verifiedRelaunchAt", verifiedRelaunchAt);
}

// Fills a local record and returns it only if each field was read, so callers never receive a
// partly filled one. The rules of validate are not applied here.
std::expected<UpdateTransactionRecord, JsonError> UpdateTransactionRecord::fromJson(const JsonReader& reader) {
    UpdateTransactionRecord record;
    // Each value exactly as stored (no trimming), so that the record encodes to the bytes its
    // seal was computed over.
    auto read = [&]<class T>(std::string_view key, T& field) -> std::optional<JsonError> {
        // T is deduced from the field, so the member's declared type decides what the stored value
        // must be. An empty result means success.
        auto value = reader.required<T>(key);
        if (!value) return value.error();
        field = std::move(*value);
        return std::nullopt;
    };
    auto readOptional = [&]<class T>(std::string_view key, std::optional<T>& field) -> std::optional<JsonError> {
        auto value = reader.optional<T>(key);
        if (!value) return value.error();
        field = std::move(*value);
        return std::nullopt;
    };
    // Dates need their own readers: a double passed to read would compile but skip the change of
    // epoch.
    auto readDate = [&](std::string_view key, double& field) -> std::optional<JsonError> {
        auto value = reader.date(key);
        if (!value) return value.error();
        field = *value;
        return std::nullopt;
    };
    auto readOptionalDate = [&](std::string_view key, std::optional<double>& field) -> std::optional<JsonError> {
        auto value = reader.optionalDate(key);
        if (!value) return value.error();
        field = *value;
        return std::nullopt;
    };
    // A braced list is evaluated from left to right, and each read runs even after an earlier one
    // has failed. The order of the entries decides which error is reported: if backupPath and
    // phase are both unreadable, the caller gets the one for backupPath.
    const std::optional<JsonError> failures[] = {
        readOptional("authenticatedPublisherMigrationID", record.authenticatedPublisherMigrationID),
        readOptional("backupPath", record.backupPath),
        read("candidateFingerprint", record.candidateFingerprint.rawValue),
        read("candidateID", record.candidateID),
        readOptionalDate("committedAt", record.committedAt),
        read("expectedIdentity", record.expectedIdentity),
        readOptional("lastErrorCode", record.lastErrorCode),
        read("mountedVolumes", record.mountedVolumes),
        read("operationID", record.operationID),
        read("originalFingerprint", record.originalFingerprint),
        read("phase", record.phase),
        read("processIdentifiers", record.processIdentifiers),
        read("schemaVersion", record.schemaVersion),
        read("source", record.source.rawValue),
        readOptional("stagedPath", record.stagedPath),
        readDate("startedAt", record.startedAt),
        read("targetPath", record.targetPath),
        readDate("updatedAt", record.updatedAt),
        readOptionalDate("verifiedRelaunchAt", record.verifiedRelaunchAt),
    };
    for (const auto& failure : failures) {
        if (failure) return std::unexpected(*failure);
    }
    return record;
}

}  // namespace tandrel
