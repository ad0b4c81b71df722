/*
 * Converts the schedule record to and from JSON and keeps it under one key of the user defaults.
 * Reading is all or nothing: load runs the bytes through the parser, the reader and fromJson, and
 * a failure at any of these steps gives a default record, not a half-filled one. Both ways of
 * saving share encoded(), which has to name the same date encoding as load, or every stored time
 * would come back shifted.
 */
#include "engine/PersistedUpdateScheduleState.h"

#include "base/Json.h"
#include "platform/UserDefaults.h"

namespace tandrel {

namespace {

// Gives false, and leaves the field as it was, when the reader reports an error. The error's own
// details are dropped so that the calls can be chained; fromJson puts one general error in their
// place.
template <class T>
bool assignOptional(const JsonReader& reader, std::string_view key, std::optional<T>& into) {
    auto value = reader.optional<T>(key);
    if (!value) return false;
    into = std::move(*value);
    return true;
}

// Dates are plain doubles in the struct, so assignOptional would accept them but take the stored
// number as it is. This variant lets the reader move the epoch: a stored 0 (start of 2001) becomes
// 978307200 in memory.
bool assignOptionalDate(const JsonReader& reader, std::string_view key, std::optional<double>& into) {
    auto value = reader.optionalDate(key);
    if (!value) return false;
    into = *value;
    return true;
}

}  // namespace

std::expected<PersistedUpdateScheduleState, JsonError> PersistedUpdateScheduleState::fromJson(
    const JsonReader& reader) {
    PersistedUpdateScheduleState state;
    // Checked before the other fields, so a record of an unlisted version is turned down whatever
    // else it holds, and load then starts afresh.
    auto version = reader.schemaVersion({1});
    if (!version) return std::unexpected(version.error());
    state.schemaVersion = *version;

    // The three counters must be present, although the struct has a default of 0 for each: a
    // record without one of them is rejected as a whole. toJson writes them unconditionally.
    auto generation = reader.required<std::int64_t>("nextScheduleGeneration");
    auto installGeneration = reader.required<std::int64_t>("nextAutoInstallGeneration");
    auto failures = reader.required<std::int64_t>("retryFailureCount");
    if (!generation) return std::unexpected(generation.error());
    if (!installGeneration) return std::unexpected(installGeneration.error());
    if (!failures) return std::unexpected(failures.error());
    state.nextScheduleGeneration = *generation;
    state.nextAutoInstallGeneration = *installGeneration;
    state.retryFailureCount = *failures;

    // The chain stops at the first field that fails. The fields filled up to then are lost with
    // the local state, since only the error is returned. A new optional field needs an entry here
    // and one in toJson.
    const bool ok = assignOptional(reader, "scheduleFingerprint", state.scheduleFingerprint) &&
                    assignOptionalDate(reader, "lastAttemptedAt", state.lastAttemptedAt) &&
                    assignOptional(reader, "lastAttemptReason", state.lastAttemptReason) &&
                    assignOptionalDate(reader, "lastSuccessfulAt", state.lastSuccessfulAt) &&
                    assignOptionalDate(reader, "nextEligibleAt", state.nextEligibleAt) &&
                    assignOptional(reader, "pendingCatchUpGeneration", state.pendingCatchUpGeneration) &&
                    assignOptional(reader, "completedCatchUpGeneration", state.completedCatchUpGeneration) &&
                    assignOptional(reader, "autoInstallScheduleFingerprint", state.autoInstallScheduleFingerprint) &&
                    assignOptionalDate(reader, "nextAutoInstallEligibleAt", state.nextAutoInstallEligibleAt) &&
                    assignOptional(reader, "pendingAutoInstallCatchUpGeneration",
                                   state.pendingAutoInstallCatchUpGeneration) &&
                    assignOptional(reader, "completedAutoInstallCatchUpGeneration",
                                   state.completedAutoInstallCatchUpGeneration) &&
                    assignOptionalDate(reader, "retryBackoffUntil", state.retryBackoffUntil) &&
                    assignOptional(reader, "lastFailureClass", state.lastFailureClass) &&
                    assignOptional(reader, "lastFailureReason", state.lastFailureReason);
    if (!ok) return std::unexpected(JsonError{"The schedule record holds a value of the wrong type.",
                                              JsonError::Kind::typeMismatch, {}});
    return state;
}

// The keys must match those in fromJson letter for letter, and times must go through date() as
// they do there. A counter written under another key would make the next load discard the whole
// record.
void PersistedUpdateScheduleState::toJson(JsonWriter& writer) const {
    writer.set("schemaVersion", schemaVersion);
    writer.set("scheduleFingerprint", scheduleFingerprint);
    writer.date("lastAttemptedAt", lastAttemptedAt);
    writer.set("lastAttemptReason", lastAttemptReason);
    writer.date("lastSuccessfulAt", lastSuccessfulAt);
    writer.date("nextEligibleAt", nextEligibleAt);
    writer.set("nextScheduleGeneration", nextScheduleGeneration);
    writer.set("pendingCatchUpGeneration", pendingCatchUpGeneration);
    writer.set("completedCatchUpGeneration", completedCatchUpGeneration);
    writer.set("autoInstallScheduleFingerprint", autoInstallScheduleFingerprint);
    writer.date("nextAutoInstallEligibleAt", nextAutoInstallEligibleAt);
    writer.set("nextAutoInstallGeneration", nextAutoInstallGeneration);
    writer.set("pendingAutoInstallCatchUpGeneration", pendingAutoInstallCatchUpGeneration);
    writer.set("completedAutoInstallCatchUpGeneration", completedAutoInstallCatchUpGeneration);
    writer.date("retryBackoffUntil", retryBackoffUntil);
    writer.set("retryFailureCount", retryFailureCount);
    writer.set("lastFailureClass", lastFailureClass);
    writer.set("lastFailureReason", lastFailureReason);
}

// Unreadable data ends like no data: the generation counters restart at 0 and no back-off or
// pending catch-up is left. The caller cannot tell the two cases apart.
PersistedUpdateScheduleState PersistedUpdateScheduleState::load(const UserDefaults& defaults, std::string_view key) {
    const auto bytes = defaults.dataForKey(key);
    if (!bytes) return {};
    auto parsed = parseJson(*bytes);
    if (!parsed) return {};
    auto reader = JsonReader::of(*parsed, DateEncoding::secondsSince2001);
    if (!reader) return {};
    auto state = fromJson(*reader);
    if (!state) return {};
    return std::move(*state);
}

std::optional<std::string> PersistedUpdateScheduleState::encoded() const {
    JsonWriter writer(DateEncoding::secondsSince2001);
    toJson(writer);
    auto text = encodeJson(std::move(writer).json());
    if (!text) return std::nullopt;
    return std::move(*text);
}

bool PersistedUpdateScheduleState::save(UserDefaults& defaults, std::string_view key) const {
    auto text = encoded();
    if (!text) return true;
    return defaults.setData(key, std::move(*text)).has_value();
}

// The record is encoded on the caller's thread before the hand-over, so it may change or go away
// as soon as this returns. When encoding fails, nothing is written and onFailure is not called.
void PersistedUpdateScheduleState::saveInBackground(UserDefaults& defaults, std::function<void()> onFailure,
                                                    std::string_view key) const {
    auto text = encoded();
    if (!text) return;
    // The first closure borrows text and key from this frame, so it has to run before
    // writeInBackground returns. The failure closure may run later and therefore owns its
    // callback.
    defaults.writeInBackground([&] { (void)defaults.setData(key, std::move(*text)); },
                               [onFailure = std::move(onFailure)](const UserDefaultsError&) {
                                   if (onFailure) onFailure();
                               });
}

}  // namespace tandrel
