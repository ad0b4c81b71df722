/*
 * Answers whether an installation from a given source may go ahead. evaluate asks the global
 * switch, the rollout gates and the source's own switch in that order, and the first objection is
 * the answer. The two read methods turn a stored setting into a FlagValue, and combine turns the
 * readings of one scope into an objection or none. An enabled reading only withholds an objection;
 * it cannot lift one raised elsewhere.
 */
#include "model/UpdateMutationPolicy.h"

#include <algorithm>
#include <vector>

#include "base/SensitiveTextRedaction.h"
#include "base/Text.h"
#include "platform/UserDefaults.h"

// POSIX leaves this declaration to the program. It must stay outside the namespace, where it would
// name a different variable.
extern char** environ;

namespace tandrel {

UpdateMutationPolicy::UpdateMutationPolicy(const UserDefaults& defaults, std::map<std::string, std::string> environment,
                                           UpdateSourceRolloutPolicy rolloutPolicy)
    : defaults_(&defaults), environment_(std::move(environment)), rolloutPolicy_(std::move(rolloutPolicy)) {}

// Each entry is split at its first equals sign, so "A=b=c" gives A the value "b=c". Entries
// without one are skipped, and emplace keeps the first of duplicate names. No other thread may
// change the environment during the walk.
std::map<std::string, std::string> UpdateMutationPolicy::processEnvironment() {
    std::map<std::string, std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        result.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return result;
}

// " Yes " is enabled, while empty text is invalid rather than unset, so a switch set to nothing
// blocks.
UpdateMutationPolicy::FlagValue UpdateMutationPolicy::parseFlag(std::string_view text) {
    const std::string value = toLower(trimWhitespace(text));
    for (const std::string_view on : {"1", "true", "yes", "on", "enabled"})
        if (value == on) return FlagValue::enabled;
    for (const std::string_view off : {"0", "false", "no", "off", "disabled"})
        if (value == off) return FlagValue::disabled;
    return FlagValue::invalid;
}

UpdateMutationPolicy::FlagValue UpdateMutationPolicy::readDefaultsFlag(std::string_view key) const {
    const std::optional<PropertyList> stored = defaults_->object(key);
    if (!stored) return FlagValue::unset;
    switch (stored->type()) {
        case PropertyList::Type::boolean: return *stored->asBool() ? FlagValue::enabled : FlagValue::disabled;
        // A stored number goes by its truth, not through parseFlag: the number 2 is enabled, but
        // the text "2" is invalid.
        case PropertyList::Type::integer:
        case PropertyList::Type::real: {
            const std::optional<double> number = stored->asNumber();
            // An unsigned value beyond the signed range is still a non-zero number.
            if (!number) return FlagValue::enabled;
            return *number != 0 ? FlagValue::enabled : FlagValue::disabled;
        }
        case PropertyList::Type::string: return parseFlag(*stored->asString());
        case PropertyList::Type::date:
        case PropertyList::Type::data:
        case PropertyList::Type::array:
        case PropertyList::Type::dictionary: return FlagValue::invalid;
    }
    return FlagValue::invalid;
}

UpdateMutationPolicy::FlagValue UpdateMutationPolicy::readEnvironmentFlag(std::string_view name) const {
    // The map's default ordering has no lookup by string_view, hence the temporary string.
    const auto found = environment_.find(std::string(name));
    if (found == environment_.end()) return FlagValue::unset;
    return parseFlag(found->second);
}

std::optional<UpdateMutationDecision> UpdateMutationPolicy::combine(std::initializer_list<FlagValue> readings,
                                                                    std::string_view blockedMessage) {
    // Invalid is sought across all readings before disabled, so a disabled default beside an
    // invalid variable reports the misconfiguration. Enabled with disabled still blocks, and unset
    // with enabled gives no objection.
    if (std::ranges::find(readings, FlagValue::invalid) != readings.end())
        return UpdateMutationDecision::blocked(std::string(kMisconfiguredMessage));
    if (std::ranges::find(readings, FlagValue::disabled) != readings.end())
        return UpdateMutationDecision::blocked(std::string(blockedMessage));
    return std::nullopt;
}

// Sources whose key comes out empty share the "unknown" switch; without it the setting names would
// have a gap where the key belongs.
std::string UpdateMutationPolicy::sourceKey(std::string_view source) {
    std::string key = UpdateSourceRolloutPolicy::normalizedSourceKey(source);
    return key.empty() ? std::string("unknown") : key;
}

std::string UpdateMutationPolicy::sourceDefaultsKey(std::string_view source) {
    return "updateReliability.source." + sourceKey(source) + ".mutationsEnabled";
}

// Built from the same key as the defaults name, in upper case: "Git-Hub 2" gives the key "github2"
// and the variable TANDREL_UPDATE_SOURCE_GITHUB2_MUTATIONS_ENABLED.
std::string UpdateMutationPolicy::sourceEnvironmentName(std::string_view source) {
    return "TANDREL_UPDATE_SOURCE_" + toUpper(sourceKey(source)) + "_MUTATIONS_ENABLED";
}

UpdateMutationDecision UpdateMutationPolicy::evaluate(std::string_view source, std::string_view displayName) const {
    if (auto objection = combine({readDefaultsFlag(kGlobalDefaultsKey), readEnvironmentFlag(kGlobalEnvironmentName)},
                                 kEmergencyMessage))
        return *objection;

    // Redacted once here, before the name enters either of the sentences below.
    const std::string name = redactCredentials(displayName);
    const std::set<UpdateSourceRolloutGate> missing = rolloutPolicy_.missingGates(source);
    if (!missing.empty()) {
        std::vector<std::string> gates;
        for (const UpdateSourceRolloutGate gate : missing) gates.emplace_back(rawValue(gate));
        // The set is ordered by enumeration value; sorting the texts keeps the sentence
        // alphabetical whatever order the gates are declared in.
        std::ranges::sort(gates);
        return UpdateMutationDecision::blocked("Automatic installation for " + name +
                                               " has not completed Tandrel's reliability rollout gates (" +
                                               joinedText(gates, ", ") +
                                               "). The update was not started; update checks and manual links "
                                               "remain available.");
    }

    // Kept in a local because combine takes only a view of it; the decision receives its own copy,
    // so it may outlive this call.
    const std::string sourceMessage = "Automatic installation for " + name +
                                      " is paused by Tandrel's source safety control. The update was not started; "
                                      "update checks and manual links remain available.";
    if (auto objection = combine({readDefaultsFlag(sourceDefaultsKey(source)),
                                  readEnvironmentFlag(sourceEnvironmentName(source))},
                                 sourceMessage))
        return *objection;
    // Reached when no gate is missing and all four readings are unset or enabled, so no switch has
    // to be set for an installation to proceed.
    return UpdateMutationDecision::allowed();
}

}  // namespace tandrel
