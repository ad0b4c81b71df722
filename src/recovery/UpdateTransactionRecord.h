#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/JsonError.h"
#include "base/Uuid.h"
#include "model/InstalledAppFingerprint.h"
#include "model/UpdateCandidate.h"

namespace tandrel {

// The one error of the transaction journal and of the records it keeps; each text tells the
// user that nothing was installed or changed.
struct UpdateTransactionJournalError {
    enum class Kind {
        unsupportedSchema,  // carries the record's schemaVersion
        applicationSupportUnavailable,
        invalidRecord,
        persistenceFailed,
        persistenceVerificationFailed,
        unsafeJournalFile,
        recordNotFound,
    };
    Kind kind;
    std::int64_t schemaVersion = 0;  // unsupportedSchema only

    static UpdateTransactionJournalError unsupportedSchema(std::int64_t version) { return {Kind::unsupportedSchema, version}; }

    // The same case (and, for unsupportedSchema, the same version).
    bool operator==(const UpdateTransactionJournalError& other) const {
        return kind == other.kind && (kind != Kind::unsupportedSchema || schemaVersion == other.schemaVersion);
    }
    std::string description() const;
};

// How far a bundle replacement has come. Stored as the case name.
enum class DurableTransactionPhase {
    preparing,
    prepared,                 // staging and backup locations named; the installed bundle untouched
    commitReady,              // about to change the installed bundle; nothing moved yet
    originalBackedUp,         // the installed bundle moved to the backup location
    targetInstalled,          // the staged copy moved to the target
    postVerificationPending,  // the new bundle in place, being validated
    rollbackPending,          // failed after the bundle may have changed: restore from the backup
    committed,                // the replacement succeeded
    cleanupPending,           // committed; leftovers removed while the backup is retained
    rolledBack,               // the previous bundle restored from the backup
    cancelled,                // stopped before the installed bundle changed
};

template <>
struct JsonEnumCases<DurableTransactionPhase> {
    static constexpr std::string_view typeName = "DurableTransactionPhase";
    static constexpr std::array cases = {
        std::pair{DurableTransactionPhase::preparing, std::string_view("preparing")},
        std::pair{DurableTransactionPhase::prepared, std::string_view("prepared")},
        std::pair{DurableTransactionPhase::commitReady, std::string_view("commitReady")},
        std::pair{DurableTransactionPhase::originalBackedUp, std::string_view("originalBackedUp")},
        std::pair{DurableTransactionPhase::targetInstalled, std::string_view("targetInstalled")},
        std::pair{DurableTransactionPhase::postVerificationPending, std::string_view("postVerificationPending")},
        std::pair{DurableTransactionPhase::rollbackPending, std::string_view("rollbackPending")},
        std::pair{DurableTransactionPhase::committed, std::string_view("committed")},
        std::pair{DurableTransactionPhase::cleanupPending, std::string_view("cleanupPending")},
        std::pair{DurableTransactionPhase::rolledBack, std::string_view("rolledBack")},
        std::pair{DurableTransactionPhase::cancelled, std::string_view("cancelled")},
    };
};

// The identity the replacement must have.
struct DurableExpectedApplicationIdentity {
    std::string bundleIdentifier;
    std::optional<std::string> teamIdentifier;  // ten upper-case letters or digits when present
    std::string version;
    std::optional<std::string> build;

    bool operator==(const DurableExpectedApplicationIdentity&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<DurableExpectedApplicationIdentity, JsonError> fromJson(const JsonReader& reader);
};

// One replacement of an installed application bundle, saved through the journal before every
// change of phase and read by start-up recovery after a crash. A plain value: writers copy it,
// change the mutable fields (phase, paths, lists, dates, lastErrorCode) and set updatedAt with
// every change of phase. Dates are seconds since 1970 (stored as seconds since 2001).
struct UpdateTransactionRecord {
    std::int64_t schemaVersion = 1;
    Uuid operationID;
    SourceIdentifier source;
    Uuid candidateID;
    UpdateCandidateFingerprint candidateFingerprint;
    std::string targetPath;
    InstalledAppFingerprint originalFingerprint;
    DurableExpectedApplicationIdentity expectedIdentity;
    std::optional<Uuid> authenticatedPublisherMigrationID;
    DurableTransactionPhase phase = DurableTransactionPhase::prepared;
    std::optional<std::string> stagedPath;
    std::optional<std::string> backupPath;
    std::vector<std::string> mountedVolumes;
    std::vector<std::int32_t> processIdentifiers;
    double startedAt = 0;
    double updatedAt = 0;
    std::optional<double> committedAt;
    std::optional<double> verifiedRelaunchAt;
    std::optional<std::string> lastErrorCode;

    bool operator==(const UpdateTransactionRecord&) const = default;

    // The one stamp rule of every writer: updatedAt becomes `now`, but never earlier than the
    // record's start or any stamp it already carries, so a clock stepped back (NTP correcting a
    // fast clock at wake, a manual change) never makes a record invalid and therefore unsavable.
    // Returns the stamp set.
    double stamp(double now);

    // The rules every record passes before it is saved and after it is read, in order, stopping
    // at the first broken one: schemaVersion 1 (else unsupportedSchema with the version found),
    // then the source, fingerprint, paths, identities, dates, lists and error code (each
    // invalidRecord). Paths must be canonical: absolute, at most 1024 characters, no NUL, and
    // already in their standardised form with every existing symbolic link resolved. The phase
    // and the two identifiers are not examined. Reads the file system only to resolve paths.
    std::expected<void, UpdateTransactionJournalError> validate() const;

    // Keys are the field names; absent optionals are left out, the two lists always written;
    // source and candidateFingerprint as plain strings, UUIDs in upper case.
    void toJson(JsonWriter& writer) const;
    static std::expected<UpdateTransactionRecord, JsonError> fromJson(const JsonReader& reader);
};

}  // namespace tandrel
