/*
 * Converts a launch receipt to JSON members and back. toJson and fromJson name the same sixteen
 * keys, so a key added or renamed in one needs the same change in the other, or a written receipt
 * no longer reads back whole. UUIDs travel as text and are parsed again by the helper uuid, while
 * dates go through the date calls of the writer and reader.
 */
#include "shared/SelfUpdateLaunchReceipt.h"

#include "base/Expected.h"
#include "base/Json.h"
namespace tandrel {

namespace {

// A missing key or a value that is not a string keeps the reader's own error; only a string that
// does not parse as a UUID gets the dataCorrupted error built here.
std::expected<Uuid, JsonError> uuid(const JsonReader& reader, std::string_view key) {
    auto text = reader.required<std::string>(key);
    if (!text) return std::unexpected(text.error());
    auto parsed = Uuid::parse(*text);
    if (!parsed) {
        // The reader had already accepted the value as a string, so the key is joined to the
        // reader's path here to make the error point at the member itself.
        return std::unexpected(JsonError{"Attempted to decode UUID from invalid UUID string.", JsonError::Kind::dataCorrupted,
                                         json_detail::joinPath(reader.path(), key)});
    }
    return *parsed;
}

}  // namespace

// The status is written by the name JsonEnumCases gives it, so the stored text does not depend on
// the order of the enumerators.
void SelfUpdateLaunchReceipt::toJson(JsonWriter& writer) const {
    writer.set("schemaVersion", schemaVersion);
    writer.set("transactionID", transactionID.text());
    writer.set("acknowledgementNonce", acknowledgementNonce.text());
    writer.set("status", status);
    writer.date("createdAt", createdAt);
    writer.date("acknowledgedAt", acknowledgedAt);
    writer.set("launchedVersion", launchedVersion);
    writer.set("launchedBuild", launchedBuild);
    writer.set("launchedProcessIdentifier", launchedProcessIdentifier);
    writer.set("targetPath", targetPath);
    writer.set("backupPath", backupPath);
    writer.set("expectedVersion", expectedVersion);
    writer.set("expectedBuild", expectedBuild);
    writer.date("backupRetainUntil", backupRetainUntil);
    writer.date("healthCompletedAt", healthCompletedAt);
    writer.set("failureReason", failureReason);
}

// The schema version is read but not compared with a known value; a caller that depends on it has
// to compare it.
std::expected<SelfUpdateLaunchReceipt, JsonError> SelfUpdateLaunchReceipt::fromJson(const JsonReader& reader) {
    // Default construction draws two random UUIDs; both are replaced by the ones read below before
    // the receipt is returned.
    SelfUpdateLaunchReceipt receipt;
    TANDREL_TRY_SET(receipt.schemaVersion, reader.required<std::int64_t>("schemaVersion"));
    TANDREL_TRY_SET(receipt.transactionID, uuid(reader, "transactionID"));
    TANDREL_TRY_SET(receipt.acknowledgementNonce, uuid(reader, "acknowledgementNonce"));
    TANDREL_TRY_SET(receipt.status, reader.required<Status>("status"));
    TANDREL_TRY_SET(receipt.createdAt, reader.date("createdAt"));
    TANDREL_TRY_SET(receipt.acknowledgedAt, reader.optionalDate("acknowledgedAt"));
    TANDREL_TRY_SET(receipt.launchedVersion, reader.optional<std::string>("launchedVersion"));
    TANDREL_TRY_SET(receipt.launchedBuild, reader.optional<std::string>("launchedBuild"));
    TANDREL_TRY_SET(receipt.launchedProcessIdentifier, reader.optional<std::int64_t>("launchedProcessIdentifier"));
    TANDREL_TRY_SET(receipt.targetPath, reader.required<std::string>("targetPath"));
    TANDREL_TRY_SET(receipt.backupPath, reader.required<std::string>("backupPath"));
    TANDREL_TRY_SET(receipt.expectedVersion, reader.required<std::string>("expectedVersion"));
    TANDREL_TRY_SET(receipt.expectedBuild, reader.required<std::string>("expectedBuild"));
    TANDREL_TRY_SET(receipt.backupRetainUntil, reader.date("backupRetainUntil"));
    TANDREL_TRY_SET(receipt.healthCompletedAt, reader.optionalDate("healthCompletedAt"));
    TANDREL_TRY_SET(receipt.failureReason, reader.optional<std::string>("failureReason"));
    return receipt;
}

}  // namespace tandrel
