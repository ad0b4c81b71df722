/*
 * Turns the self-update launch receipt into JSON and back. Writing and reading name the same
 * sixteen keys, so a field added or renamed on one side has to change on the other. Reading stops
 * at the first field that fails and returns its error, so a caller gets either a whole receipt or
 * none.
 */
#include "selfupdate/SelfUpdateLaunchReceipt.h"

#include "base/Json.h"
namespace tandrel {

namespace {

// A missing key or a value of another type passes on the reader's own error. Text that is present
// but is not a UUID becomes dataCorrupted, with the key joined to the reader's path so the message
// points at the field.
std::expected<Uuid, JsonError> uuid(const JsonReader& reader, std::string_view key) {
    auto text = reader.required<std::string>(key);
    if (!text) return std::unexpected(text.error());
    auto parsed = Uuid::parse(*text);
    if (!parsed) {
        return std::unexpected(JsonError{"Attempted to decode UUID from invalid UUID string.", JsonError::Kind::dataCorrupted,
                                         json_detail::joinPath(reader.path(), key)});
    }
    return *parsed;
}

}  // namespace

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

std::expected<SelfUpdateLaunchReceipt, JsonError> SelfUpdateLaunchReceipt::fromJson(const JsonReader& reader) {
    SelfUpdateLaunchReceipt receipt;
// Each use opens its own block, so the name value can repeat, and its return leaves fromJson
// itself. The expression is evaluated once and its result is moved into the receipt.
#define TANDREL_READ(field, expression)                       \
    {                                                         \
        auto value = (expression);                            \
        if (!value) return std::unexpected(value.error());    \
        receipt.field = std::move(*value);                    \
    }
    // The order of the reads decides which error is reported when several fields are bad. Required
    // keys fail when absent.
    TANDREL_READ(schemaVersion, reader.required<std::int64_t>("schemaVersion"))
    TANDREL_READ(transactionID, uuid(reader, "transactionID"))
    TANDREL_READ(acknowledgementNonce, uuid(reader, "acknowledgementNonce"))
    TANDREL_READ(status, reader.required<Status>("status"))
    TANDREL_READ(createdAt, reader.date("createdAt"))
    TANDREL_READ(acknowledgedAt, reader.optionalDate("acknowledgedAt"))
    TANDREL_READ(launchedVersion, reader.optional<std::string>("launchedVersion"))
    TANDREL_READ(launchedBuild, reader.optional<std::string>("launchedBuild"))
    TANDREL_READ(launchedProcessIdentifier, reader.optional<std::int64_t>("launchedProcessIdentifier"))
    TANDREL_READ(targetPath, reader.required<std::string>("targetPath"))
    TANDREL_READ(backupPath, reader.required<std::string>("backupPath"))
    TANDREL_READ(expectedVersion, reader.required<std::string>("expectedVersion"))
    TANDREL_READ(expectedBuild, reader.required<std::string>("expectedBuild"))
    TANDREL_READ(backupRetainUntil, reader.date("backupRetainUntil"))
    TANDREL_READ(healthCompletedAt, reader.optionalDate("healthCompletedAt"))
    TANDREL_READ(failureReason, reader.optional<std::string>("failureReason"))
#undef TANDREL_READ
    return receipt;
}

}  // namespace tandrel
