/*
 * Builds, compares and serializes the one-value summary of a code signature. The factories fill
 * the fields their case carries and leave the others at their defaults, and both equality and the
 * JSON form branch on the kind to pick the same fields. Writing and reading share one table of
 * names indexed by the enum, and reading goes back through the factories, so a decoded value
 * follows the same field rules as a freshly built one. A new case therefore needs the table, the
 * comparison and both JSON directions changed together.
 */
#include "trust/InstalledCodeIdentity.h"

#include "base/Text.h"
#include "model/RecordCoding.h"

namespace tandrel {

// The team is a plain string here, unlike in the other factories, so this case cannot be built
// without one.
InstalledCodeIdentity InstalledCodeIdentity::appleSigned(std::string teamIdentifier,
                                                         std::optional<std::string> signingIdentifier,
                                                         std::optional<std::string> designatedRequirement) {
    InstalledCodeIdentity identity;
    identity.kind = Case::appleSigned;
    identity.teamIdentifier = std::move(teamIdentifier);
    identity.signingIdentifier = std::move(signingIdentifier);
    identity.designatedRequirement = std::move(designatedRequirement);
    return identity;
}

InstalledCodeIdentity InstalledCodeIdentity::adHoc(std::optional<std::string> signingIdentifier,
                                                   std::optional<std::string> designatedRequirement) {
    InstalledCodeIdentity identity;
    identity.kind = Case::adHoc;
    identity.signingIdentifier = std::move(signingIdentifier);
    identity.designatedRequirement = std::move(designatedRequirement);
    return identity;
}

InstalledCodeIdentity InstalledCodeIdentity::nonAppleSigned(std::optional<std::string> signingIdentifier,
                                                            std::optional<std::string> designatedRequirement) {
    // The two cases carry the same texts, so only the kind differs and is overwritten afterwards.
    InstalledCodeIdentity identity = adHoc(std::move(signingIdentifier), std::move(designatedRequirement));
    identity.kind = Case::nonAppleSigned;
    return identity;
}

// A default-constructed value already has the unsigned kind and no payload.
InstalledCodeIdentity InstalledCodeIdentity::unsignedCode() { return InstalledCodeIdentity(); }

InstalledCodeIdentity InstalledCodeIdentity::invalid(std::int32_t status, std::optional<std::string> teamIdentifier,
                                                     std::optional<std::string> signingIdentifier,
                                                     std::optional<std::string> designatedRequirement) {
    // Starts from the shared texts, then replaces the kind and adds the status and the team, which
    // may be absent here.
    InstalledCodeIdentity identity = adHoc(std::move(signingIdentifier), std::move(designatedRequirement));
    identity.kind = Case::invalid;
    identity.status = status;
    identity.teamIdentifier = std::move(teamIdentifier);
    return identity;
}

InstalledCodeIdentity InstalledCodeIdentity::unavailable(InstalledCodeIdentityInspectionFailure failure) {
    InstalledCodeIdentity identity;
    identity.kind = Case::unavailable;
    identity.failure = failure;
    return identity;
}

// Compares just what the kind carries: two unavailable values with the same failure are equal even
// if some unrelated field was changed by hand.
bool InstalledCodeIdentity::operator==(const InstalledCodeIdentity& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case Case::unsignedCode: return true;
        case Case::unavailable: return failure == other.failure;
        case Case::invalid:
            if (status != other.status) return false;
            // An equal status is not enough; the claimed texts still have to match.
            [[fallthrough]];
        default:
            // The factories leave the team empty for ad-hoc and non-Apple code, so comparing it
            // there does not affect the result.
            return teamIdentifier == other.teamIdentifier && signingIdentifier == other.signingIdentifier &&
                   designatedRequirement == other.designatedRequirement;
    }
}

namespace {
// The order must follow the Case enum, since the position is used as the enum value in both
// directions. Index 3, for example, is unsignedCode and is written "unsigned"; moving an entry in
// just one of the two lists would store and read identities under the wrong kind.
constexpr std::string_view kCaseNames[] = {"appleSigned", "adHoc", "nonAppleSigned", "unsigned", "invalid", "unavailable"};
}

void InstalledCodeIdentity::toJson(JsonWriter& writer) const {
    // The nested writer takes over the outer one's date encoding, so both levels are written
    // alike.
    JsonWriter payload(writer.dateEncoding());
    switch (kind) {
        case Case::appleSigned:
        case Case::invalid:
            // Status is written for invalid alone, then the case shares the remaining keys. An
            // invalid identity with status 5 and only the team "T" gives {"invalid": {"status": 5,
            // "teamIdentifier": "T"}}.
            if (kind == Case::invalid) payload.set("status", status);
            payload.set("teamIdentifier", teamIdentifier);
            [[fallthrough]];
        case Case::adHoc:
        case Case::nonAppleSigned:
            payload.set("signingIdentifier", signingIdentifier).set("designatedRequirement", designatedRequirement);
            break;
        case Case::unavailable: payload.set("_0", failure); break;
        case Case::unsignedCode: break;
    }
    // The kind is stored solely as this key, so an unsigned identity is still written, with no
    // payload fields set.
    writer.set(kCaseNames[static_cast<int>(kind)], std::move(payload).json());
}

std::expected<InstalledCodeIdentity, JsonError> InstalledCodeIdentity::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(found, reader.singleCase(std::span<const std::string_view>(kCaseNames)));
    const JsonReader& payload = found.payload;
    // The cast holds because the index was found in the same table that the writer uses.
    const auto kind = static_cast<Case>(found.index);
    // The two kinds without signing texts return before those keys are looked up.
    if (kind == Case::unsignedCode) return unsignedCode();
    if (kind == Case::unavailable) {
        TANDREL_TRY_ASSIGN(failure, payload.required<InstalledCodeIdentityInspectionFailure>("_0"));
        return unavailable(failure);
    }
    TANDREL_TRY_ASSIGN(signing, payload.optional<std::string>("signingIdentifier"));
    TANDREL_TRY_ASSIGN(requirement, payload.optional<std::string>("designatedRequirement"));
    switch (kind) {
        case Case::appleSigned: {
            // A record of this kind without a team is a decoding error, whereas an invalid one may
            // lack it.
            TANDREL_TRY_ASSIGN(team, payload.required<std::string>("teamIdentifier"));
            return appleSigned(std::move(team), std::move(signing), std::move(requirement));
        }
        case Case::invalid: {
            TANDREL_TRY_ASSIGN(status, payload.required<std::int32_t>("status"));
            TANDREL_TRY_ASSIGN(team, payload.optional<std::string>("teamIdentifier"));
            return invalid(status, std::move(team), std::move(signing), std::move(requirement));
        }
        case Case::adHoc: return adHoc(std::move(signing), std::move(requirement));
        // Only nonAppleSigned can reach this, as unsigned and unavailable returned above; a case
        // added later would land here too.
        default: return nonAppleSigned(std::move(signing), std::move(requirement));
    }
}

}  // namespace tandrel
