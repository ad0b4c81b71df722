/*
 * Checks the rules that decide whether an automatic update may start for a source, and which
 * message a refusal carries. Switches come from two places, a UserDefaults store in a temporary
 * directory and an environment map, and both are handed to a policy whose evaluate combines them
 * with the rollout gates. The early tests pin how one switch is read and how a source name turns
 * into a key; the table then pins which rule wins when several apply. The last tests take the
 * rollout policy alone, whose missing gates end up inside the refusal text.
 */
#include "model/UpdateMutationPolicy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using Flag = UpdateMutationPolicy::FlagValue;
using Gate = UpdateSourceRolloutGate;

// The six gate names in ascending text order, joined as a refusal lists them for a source that has
// completed none. Adding or renaming a gate means changing this text too.
constexpr std::string_view kAllGates =
    "cancellationAndFaultStress, diagnosticHealth, soakVerification, transactionAndRollbackMatrix, "
    "trustAndIdentityMatrix, typedCandidateAndPlan";

// The wording is spelled out here instead of being taken from the policy, so a changed sentence
// fails the tests. The name must be given as it reads after redaction.
std::string rolloutMessage(std::string_view name, std::string_view gates) {
    return "Automatic installation for " + std::string(name) + " has not completed Tandrel's reliability rollout gates (" +
           std::string(gates) + "). The update was not started; update checks and manual links remain available.";
}
std::string sourceMessage(std::string_view name) {
    return "Automatic installation for " + std::string(name) +
           " is paused by Tandrel's source safety control. The update was not started; update checks and manual links "
           "remain available.";
}
// Held as std::string so that they can fill the optional reason of a table row directly.
const std::string kEmergency(UpdateMutationPolicy::kEmergencyMessage);
const std::string kMisconfigured(UpdateMutationPolicy::kMisconfiguredMessage);

// Letter case and surrounding whitespace are ignored, so " On\n" is enabled and "\tdisabled" is
// disabled.
TEST(MutationPolicy, ParseFlagReadsTheFixedWordsOnly) {
    for (const char* on : {"1", "true", "YES", " On\n", "Enabled"}) EXPECT_EQ(UpdateMutationPolicy::parseFlag(on), Flag::enabled) << on;
    for (const char* off : {"0", "FALSE", "no", "off ", "\tdisabled"})
        EXPECT_EQ(UpdateMutationPolicy::parseFlag(off), Flag::disabled) << off;
    // Blank text is invalid, not unset: a switch that is present but empty must not pass for an
    // absent one. Near misses fail as well, since "enable" lacks its last letter and "o n" has a
    // space inside.
    for (const char* other : {"", "  ", "2", "y", "maybe", "enable", "o n"})
        EXPECT_EQ(UpdateMutationPolicy::parseFlag(other), Flag::invalid) << other;
}

TEST(MutationPolicy, DefaultsAreReadByTheirStoredType) {
    test::TempDir dir;
    UserDefaults defaults(dir.path(), "d");
    UpdateMutationPolicy policy(defaults, {});
    // A row without a stored value has the key removed before the read, and that is the one case
    // that yields unset.
    struct Case {
        const char* what;
        std::optional<PropertyList> stored;
        Flag expected;
    };
    // Numbers are on when they are not zero, so 2 and 0.5 both enable; cutting 0.5 down to an
    // integer first would turn it off. Data and arrays are not unwrapped: both hold "1" here and
    // are invalid, although the plain text "1" enables.
    const Case cases[] = {
        {"absent", std::nullopt, Flag::unset},
        {"Boolean true", PropertyList::boolean(true), Flag::enabled},
        {"Boolean false", PropertyList::boolean(false), Flag::disabled},
        {"number 2", PropertyList::integer(2), Flag::enabled},
        {"number 0", PropertyList::integer(0), Flag::disabled},
        {"real 0.5", PropertyList::real(0.5), Flag::enabled},
        {"text with spaces", PropertyList::string(" Enabled "), Flag::enabled},
        {"text garbage", PropertyList::string("garbage"), Flag::invalid},
        {"date", PropertyList::date(0), Flag::invalid},
        {"data", PropertyList::data("1"), Flag::invalid},
        {"array", PropertyList::array({PropertyList::string("1")}), Flag::invalid},
        {"dictionary", PropertyList::dictionary(), Flag::invalid},
    };
    for (const Case& c : cases) {
        // All rows share one store, so the key has to be written or removed each time. The
        // assertion ends the test on a failed write, because the previous row's value would
        // otherwise be read and judged.
        if (c.stored) ASSERT_TRUE(defaults.set("k", *c.stored));
        else ASSERT_TRUE(defaults.removeObject("k"));
        EXPECT_EQ(policy.readDefaultsFlag("k"), c.expected) << c.what;
    }
}

TEST(MutationPolicy, EnvironmentSetButEmptyIsInvalid) {
    test::TempDir dir;
    UserDefaults defaults(dir.path(), "d");
    UpdateMutationPolicy policy(defaults, {{"A", ""}, {"B", "off"}});
    EXPECT_EQ(policy.readEnvironmentFlag("A"), Flag::invalid);
    EXPECT_EQ(policy.readEnvironmentFlag("B"), Flag::disabled);
    EXPECT_EQ(policy.readEnvironmentFlag("b"), Flag::unset);  // names are matched exactly
}

// A source key drops dots, underscores, hyphens and spaces and lowers the case, so "google-Update
// 2" becomes "googleupdate2". A name with nothing left becomes "unknown". Lowering reaches beyond
// ASCII, as the first letter of the accented name shows.
TEST(MutationPolicy, SourceKeysAndSwitchNames) {
    EXPECT_EQ(UpdateMutationPolicy::sourceKey("appStore"), "appstore");
    EXPECT_EQ(UpdateMutationPolicy::sourceKey("app_store"), "appstore");
    EXPECT_EQ(UpdateMutationPolicy::sourceKey("google-Update 2"), "googleupdate2");
    EXPECT_EQ(UpdateMutationPolicy::sourceKey("._- "), "unknown");
    EXPECT_EQ(UpdateMutationPolicy::sourceKey("Ünïcødé"), "ünïcødé");
    // Both switch names are built on the same key: the defaults key keeps it in lower case, the
    // environment name puts it in upper case.
    EXPECT_EQ(UpdateMutationPolicy::sourceDefaultsKey("googleUpdate"),
              "updateReliability.source.googleupdate.mutationsEnabled");
    EXPECT_EQ(UpdateMutationPolicy::sourceEnvironmentName("selfUpdate"),
              "TANDREL_UPDATE_SOURCE_SELFUPDATE_MUTATIONS_ENABLED");
}

// One row per switch setting: what the defaults hold, what the environment holds, the source and
// display name asked about, and the decision.
TEST(MutationPolicy, EvaluationTable) {
    struct Case {
        const char* what;
        std::map<std::string, PropertyList> defaults;
        std::map<std::string, std::string> environment;
        std::string source;
        std::string displayName;
        std::optional<std::string> reason;  // none: allowed
    };
    const std::string global(UpdateMutationPolicy::kGlobalDefaultsKey);
    const std::string globalEnv(UpdateMutationPolicy::kGlobalEnvironmentName);
    // The rows fix the ranking. An unreadable global value beats an off one ("maybe" with "0" is
    // misconfigured), and off in one place beats on in the other. Global off comes before the
    // rollout gates, and a source's own switch set to on does not excuse it from those gates.
    const Case cases[] = {
        {"nothing set", {}, {}, "sparkle", "Sparkle", std::nullopt},
        {"app_store with nothing set", {}, {}, "app_store", "App Store", std::nullopt},
        {"global environment empty", {}, {{globalEnv, ""}}, "sparkle", "Sparkle", kMisconfigured},
        {"global default false, environment 1", {{global, PropertyList::boolean(false)}}, {{globalEnv, "1"}}, "sparkle",
         "Sparkle", kEmergency},
        {"global default enabled text", {{global, PropertyList::string(" Enabled ")}}, {}, "sparkle", "Sparkle",
         std::nullopt},
        {"global maybe and environment 0", {{global, PropertyList::string("maybe")}}, {{globalEnv, "0"}}, "sparkle",
         "Sparkle", kMisconfigured},
        {"global date", {{global, PropertyList::date(1)}}, {}, "sparkle", "Sparkle", kMisconfigured},
        {"global array", {{global, PropertyList::array()}}, {}, "sparkle", "Sparkle", kMisconfigured},
        {"global number 2", {{global, PropertyList::integer(2)}}, {}, "sparkle", "Sparkle", std::nullopt},
        {"global number 0", {{global, PropertyList::integer(0)}}, {}, "sparkle", "Sparkle", kEmergency},
        {"unqualified source, its own switch on",
         {{"updateReliability.source.nightly.mutationsEnabled", PropertyList::string("true")}},
         {},
         "nightly",
         "Custom",
         rolloutMessage("Custom", kAllGates)},
        {"global off wins over the rollout gates", {}, {{globalEnv, "off"}}, "nightly", "Custom", kEmergency},
        {"per-source environment off", {}, {{"TANDREL_UPDATE_SOURCE_GITHUB_MUTATIONS_ENABLED", "off"}}, "github",
         "GitHub", sourceMessage("GitHub")},
        {"app_store reads the appstore switches",
         {{"updateReliability.source.appstore.mutationsEnabled", PropertyList::boolean(false)}},
         {},
         "app_store",
         "App Store",
         sourceMessage("App Store")},
        {"app_store environment under APPSTORE", {}, {{"TANDREL_UPDATE_SOURCE_APPSTORE_MUTATIONS_ENABLED", "no"}},
         "app_store", "App Store", sourceMessage("App Store")},
        {"per-source garbage", {{"updateReliability.source.sparkle.mutationsEnabled", PropertyList::string("garbage")}},
         {}, "sparkle", "Sparkle", kMisconfigured},
        {"per-source on in one place, off in the other",
         {{"updateReliability.source.homebrew.mutationsEnabled", PropertyList::boolean(true)}},
         {{"TANDREL_UPDATE_SOURCE_HOMEBREW_MUTATIONS_ENABLED", "disabled"}},
         "homebrew",
         "Homebrew",
         sourceMessage("Homebrew")},
        {"another source's switch does not apply",
         {{"updateReliability.source.sparkle.mutationsEnabled", PropertyList::boolean(false)}},
         {},
         "homebrew",
         "Homebrew",
         std::nullopt},
        {"display name with a URL is redacted", {}, {}, "nightly", "Get https://h.example/x?token=abc",
         rolloutMessage("Get [redacted URL]", kAllGates)},
    };
    // Each row gets its own directory and store, so a switch set by one row cannot decide the
    // next.
    for (const Case& c : cases) {
        test::TempDir dir;
        UserDefaults defaults(dir.path(), "d");
        for (const auto& [key, value] : c.defaults) ASSERT_TRUE(defaults.set(key, value));
        const UpdateMutationPolicy policy(defaults, c.environment);
        const UpdateMutationDecision decision = policy.evaluate(c.source, c.displayName);
        EXPECT_EQ(decision.isAllowed, !c.reason) << c.what;
        // Comparing the optionals also proves that an allowed decision carries no reason at all.
        EXPECT_EQ(decision.reason, c.reason) << c.what;
    }
}

TEST(MutationPolicy, DefaultsAreReadAtEveryEvaluationAndTheEnvironmentOnlyOnce) {
    test::TempDir dir;
    UserDefaults defaults(dir.path(), "d");
    std::map<std::string, std::string> environment;
    const UpdateMutationPolicy policy(defaults, environment);
    EXPECT_TRUE(policy.evaluate("sparkle", "Sparkle").isAllowed);
    // The key is written out here, so changing the stored name of the switch fails this test; the
    // table uses the constant and would not notice.
    ASSERT_TRUE(defaults.setBool("updateReliability.mutationsEnabled", false));
    environment["TANDREL_UPDATE_MUTATIONS_ENABLED"] = "garbage";  // the policy holds its own copy
    // The reason shows which source was read again. The new default gives the emergency message,
    // but had the policy kept a reference to the map, "garbage" would have given the misconfigured
    // one, which ranks higher.
    EXPECT_EQ(policy.evaluate("sparkle", "Sparkle").reason, kEmergency);
}

// Two of the six gates are complete, so the message must name the other four and leave those two
// out.
TEST(MutationPolicy, APartlyQualifiedSourceListsOnlyItsMissingGatesInTextOrder) {
    test::TempDir dir;
    UserDefaults defaults(dir.path(), "d");
    const UpdateSourceRolloutPolicy rollout(
        {{SourceIdentifier::sparkle(), {Gate::typedCandidateAndPlan, Gate::soakVerification}}});
    const UpdateMutationPolicy policy(defaults, {}, rollout);
    EXPECT_EQ(policy.evaluate("sparkle", "Sparkle").reason,
              rolloutMessage("Sparkle",
                             "cancellationAndFaultStress, diagnosticHealth, transactionAndRollbackMatrix, "
                             "trustAndIdentityMatrix"));
}

// The eleven spellings below fall on eight keys: "app_store" and "AppStore" share one, as do
// "google_update" and "googleUpdate", and "sparkle" and "Sparkle".
TEST(SourceRolloutGates, DefaultPolicyQualifiesTheEightSourcesByNormalisedKey) {
    const UpdateSourceRolloutPolicy& policy = UpdateSourceRolloutPolicy::defaultPolicy();
    EXPECT_EQ(policy.completedGatesBySource.size(), 8u);
    for (const char* qualified :
         {"sparkle", "Sparkle", "homebrew", "selfUpdate", "unknownFallback", "app_store", "google_update", "AppStore",
          "custom", "github", "googleUpdate"})
        EXPECT_TRUE(policy.missingGates(qualified).empty()) << qualified;
    // A source without an entry misses every gate, so a new source stays refused until it is
    // qualified. "unknown" has no entry, although "unknownFallback" has one.
    for (const char* unqualified : {"unknown", "", "._-", "nightly"})
        EXPECT_EQ(policy.missingGates(unqualified), UpdateSourceRolloutPolicy::allGates()) << unqualified;
    // A name made only of separators gives an empty key here, where
    // UpdateMutationPolicy::sourceKey gives "unknown". Both forms miss all gates.
    EXPECT_EQ(UpdateSourceRolloutPolicy::normalizedSourceKey("._-"), "");
    EXPECT_EQ(UpdateSourceRolloutPolicy::normalizedSourceKey("google-update"), "googleupdate");
}

TEST(SourceRolloutGates, PoliciesFromQualificationsLaterReplacesEarlier) {
    const UpdateSourceRolloutPolicy partial({{SourceIdentifier::sparkle(), {Gate::typedCandidateAndPlan, Gate::soakVerification}}});
    EXPECT_EQ(partial.missingGates("sparkle"),
              (std::set{Gate::trustAndIdentityMatrix, Gate::transactionAndRollbackMatrix,
                        Gate::cancellationAndFaultStress, Gate::diagnosticHealth}));
    EXPECT_EQ(partial.missingGates("homebrew").size(), 6u);
    // Both entries fall on the same key and the later one has an empty set, so all six gates are
    // missing. If the sets were merged, none would be.
    const UpdateSourceRolloutPolicy replaced(
        {{SourceIdentifier::sparkle(), UpdateSourceRolloutPolicy::allGates()}, {SourceIdentifier::make("Sparkle"), {}}});
    EXPECT_EQ(replaced.missingGates("sparkle").size(), 6u);
}

// Unlike switch words, gate names are matched with their exact case and in full. The loop checks
// that each gate's raw value leads back to the same gate.
TEST(SourceRolloutGates, GatesFromRawValuesAreExact) {
    EXPECT_EQ(updateSourceRolloutGate("soakVerification"), Gate::soakVerification);
    EXPECT_EQ(updateSourceRolloutGate("SoakVerification"), std::nullopt);
    EXPECT_EQ(updateSourceRolloutGate("soak"), std::nullopt);
    for (const Gate gate : UpdateSourceRolloutPolicy::allGates())
        EXPECT_EQ(updateSourceRolloutGate(rawValue(gate)), gate);
}

}  // namespace
}  // namespace tandrel
