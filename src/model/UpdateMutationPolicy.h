#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model/UpdateSourceRolloutPolicy.h"

namespace tandrel {

class UserDefaults;

// The answer of one evaluation: allowed with no reason, or blocked with one sentence for the user.
struct UpdateMutationDecision {
    bool isAllowed = true;
    std::optional<std::string> reason;

    static UpdateMutationDecision allowed() { return {true, std::nullopt}; }
    static UpdateMutationDecision blocked(std::string reason) { return {false, std::move(reason)}; }

    bool operator==(const UpdateMutationDecision&) const = default;
};

// Whether the program may change anything on the Mac for an installation from one source: an
// emergency switch over all sources, the source's rollout gates, then a switch for that source.
// Each switch is a user default and an environment variable, set from outside the program:
//   "updateReliability.mutationsEnabled" / TANDREL_UPDATE_MUTATIONS_ENABLED
//   "updateReliability.source.<key>.mutationsEnabled" / TANDREL_UPDATE_SOURCE_<KEY>_MUTATIONS_ENABLED
// Switches can only stop installations; an unrecognised value stops them too. Update checks never
// ask it.
//
// A plain value: the defaults are read afresh at every evaluation, the environment is the copy
// given when the value was built. The defaults object must outlive the value. Evaluation writes
// nothing and may run on any thread.
class UpdateMutationPolicy {
public:
    enum class FlagValue { unset, enabled, disabled, invalid };

    static constexpr std::string_view kGlobalDefaultsKey = "updateReliability.mutationsEnabled";
    static constexpr std::string_view kGlobalEnvironmentName = "TANDREL_UPDATE_MUTATIONS_ENABLED";

    static constexpr std::string_view kEmergencyMessage =
        "Automatic update installation is paused by Tandrel's emergency safety control. The update was not "
        "started; update checks and manual links remain available.";
    static constexpr std::string_view kMisconfiguredMessage =
        "The update safety control is misconfigured, so Tandrel stopped before installation. Update checks and "
        "manual links remain available.";

    UpdateMutationPolicy(const UserDefaults& defaults, std::map<std::string, std::string> environment,
                         UpdateSourceRolloutPolicy rolloutPolicy = UpdateSourceRolloutPolicy::defaultPolicy());

    // The environment of this process, as a map (for the callers that build the policy).
    static std::map<std::string, std::string> processEnvironment();

    // `source`: the update source's identifier as given; `displayName`: names what is installed,
    // used only inside the sentences (redacted there).
    UpdateMutationDecision evaluate(std::string_view source, std::string_view displayName) const;

    // Trimmed and lower-cased: 1/true/yes/on/enabled, 0/false/no/off/disabled, anything else invalid.
    static FlagValue parseFlag(std::string_view text);
    // Absent: unset; a number or Boolean: by its truth; a text: parseFlag; any other kind: invalid.
    FlagValue readDefaultsFlag(std::string_view key) const;
    // Absent: unset; otherwise parseFlag of the value (an empty value is invalid).
    FlagValue readEnvironmentFlag(std::string_view name) const;
    // The readings of one scope (user default, then environment): any invalid blocks with the
    // misconfiguration sentence, else any disabled blocks with `blockedMessage`, else no objection.
    static std::optional<UpdateMutationDecision> combine(std::initializer_list<FlagValue> readings,
                                                         std::string_view blockedMessage);
    // Lower case, only letters, marks and numbers; "unknown" when nothing is left.
    static std::string sourceKey(std::string_view source);

    static std::string sourceDefaultsKey(std::string_view source);
    static std::string sourceEnvironmentName(std::string_view source);

    const std::map<std::string, std::string>& environment() const { return environment_; }
    const UpdateSourceRolloutPolicy& rolloutPolicy() const { return rolloutPolicy_; }

private:
    const UserDefaults* defaults_;
    std::map<std::string, std::string> environment_;
    UpdateSourceRolloutPolicy rolloutPolicy_;
};

}  // namespace tandrel
