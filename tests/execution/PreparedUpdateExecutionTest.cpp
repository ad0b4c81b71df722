/*
 * Checks the step that turns a provider identifier, an installation and a candidate into a
 * prepared execution, or into an error that tells why not. A test registers a PlanningProvider,
 * calls prepare and inspects the result. The provider's candidate flows into its own plan and into
 * the trust builder's profile, so the two agree unless a test interferes. Tests interfere through
 * the tamper hooks, which alter finished objects, or through the optional error fields, which stop
 * a stage early.
 */
#include "execution/PreparedUpdateExecution.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "execution/UpdateExecutionError.h"
#include "execution/UpdatePlanExecuting.h"
#include "model/VersionBranchSelection.h"
#include "sources/SourceRegistry.h"
#include "support/ModelFixtures.h"
#include "trust/ApplicationTrustProfileBuilder.h"

namespace tandrel {
namespace {

// A provider that makes a candidate from the answer it is given and a replace-app plan bound to
// that candidate; `tamper` may change the plan afterwards.
class PlanningProvider final : public UpdateProvider {
public:
    PlanningProvider(std::string identifier, SourceCapabilities capabilities)
        : UpdateProvider(ProviderIdentity{std::move(identifier), "Planning", capabilities, 0}) {}

    // Works on the finished plan, so a mismatch can be planted after ArtifactExecutionPlan::make
    // has built a consistent one.
    std::function<void(SourceExecutionPlan&)> tamper;
    std::optional<TypedPlanError> candidateError;
    // Holds the input of the latest makeCandidate call, recorded even when candidateError is then
    // returned; empty means the provider was not asked.
    std::optional<UpdateInfo> receivedInfo;
    double receivedCheckedAt = 0;
    std::atomic<int> candidates{0};

    bool canHandle(const AppInstallation&) override { return true; }
    std::expected<std::optional<UpdateInfo>, ProviderError> checkForUpdate(const AppInstallation&,
                                                                          std::stop_token) override {
        // A successful check that found nothing. The tests hand the update to prepare directly and
        // do not depend on checking.
        return std::nullopt;
    }
    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo& info, const AppInstallation&,
                                                                 double checkedAt) override {
        ++candidates;
        receivedInfo = info;
        receivedCheckedAt = checkedAt;
        if (candidateError) return std::unexpected(*candidateError);
        // The source may differ from the raw identifier: the first test passes "sparkle " with a
        // trailing space and expects "sparkle" in the plan.
        const SourceIdentifier source = SourceIdentifier::make(info.providerIdentifier);
        // Fixed values, not read from the installation. In the branch test the installation may
        // say 4.9 while this fingerprint still says 5.2.
        InstalledAppFingerprint installed;
        installed.canonicalPath = "/Applications/App.app";
        installed.bundleIdentifier = "com.example.app";
        installed.version = "5.2";
        auto candidate = UpdateCandidate::make(
            info.id, info.appId, source, installed, NormalizedVersion::make(info.latestVersion), std::nullopt,
            MinimumOSRequirementEvidence::absent(), std::nullopt, std::nullopt, checkedAt, std::nullopt, std::nullopt,
            {ArtifactCandidate::make("app.zip", Url::parse("https://h.example/app.zip"), ArtifactType::zip, {},
                                     std::nullopt, std::nullopt, std::nullopt, *Url::parse("https://h.example/feed"))},
            SourceEvidence::make(source, std::nullopt, std::nullopt, std::nullopt, {}));
        // Dereferenced unchecked, so the values above must stay acceptable to
        // UpdateCandidate::make.
        return *candidate;
    }
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate& candidate,
                                                                         const AppInstallation&,
                                                                         std::stop_token) override {
        // The text "app.zip" must match the artifact listed in makeCandidate, because the plan
        // refers to the artifact by it.
        auto artifact = ArtifactExecutionPlan::make(candidate, "app.zip", InstallStrategy::replaceApp, std::nullopt);
        SourceExecutionPlan plan = *artifact;
        if (tamper) tamper(plan);
        return plan;
    }
};

// A builder that binds the candidate faithfully; `tamper` may change the profile afterwards.
class BindingTrustBuilder final : public ApplicationTrustProfileBuilding {
public:
    std::function<void(ApplicationTrustProfile&)> tamper;
    std::optional<ApplicationTrustProfileError> error;

    std::expected<ApplicationTrustProfile, ApplicationTrustProfileError> build(
        const AppInstallation& installation, const UpdateCandidate& candidate) const override {
        // Takes precedence over tamper: no profile is built when an error is set.
        if (error) return std::unexpected(*error);
        ApplicationTrustProfile profile;
        profile.applicationID = installation.id;
        profile.candidateID = candidate.id;
        // Computed from the candidate received, so it equals the plan's fingerprint as long as
        // both come from the same candidate.
        profile.candidateFingerprint = candidate.fingerprint();
        profile.source = candidate.source;
        profile.installedFingerprint = candidate.installedFingerprint;
        profile.expectedBundleIdentifier = candidate.installedFingerprint.bundleIdentifier;
        if (tamper) tamper(profile);
        return profile;
    }
};

// The defaults form a pair that passes: 5.2 installed, 5.3 offered, with no branch pinned. Each
// test gets new objects, so pins and providers do not carry over between tests.
struct PreparingAnExecution : ::testing::Test {
    SourceRegistry registry;
    BindingTrustBuilder trust;
    AppInstallation installation = test::makeInstallation("5.2");
    AppUpdateInfo update = test::makeCandidate("5.3", std::nullopt, "sparkle");

    // Registers the identifier exactly as given, trailing spaces included. The returned pointer
    // shares the registered provider, so hooks set later still take effect.
    std::shared_ptr<PlanningProvider> add(const std::string& identifier,
                                          SourceCapabilities capabilities = SourceCapabilities::canUpdate) {
        auto provider = std::make_shared<PlanningProvider>(identifier, capabilities);
        registry.registerProvider(provider, 0);
        return provider;
    }
    std::expected<PreparedUpdateExecution, UpdateErrorValue> prepare(const std::string& identifier) {
        // The constant clock makes the check time predictable; the first test expects 1234.5 to
        // arrive at the provider.
        return prepareUpdateExecution(identifier, installation, update, registry, trust, [] { return 1234.5; });
    }
    static std::string messageOf(const std::expected<PreparedUpdateExecution, UpdateErrorValue>& result) {
        // The marker for success lets a failed comparison print readable text instead of reading
        // an error that is not there.
        return result ? std::string("<prepared>") : describe(result.error());
    }
    // Answers false for a success, an unclassified error, and a classified error of another type
    // or kind, so only the exact mismatch passes.
    static bool isIdentityMismatch(const std::expected<PreparedUpdateExecution, UpdateErrorValue>& result) {
        if (result) return false;
        const auto* classified = std::get_if<ClassifiedError>(&result.error());
        const auto* error = classified ? classified->get<UpdatePlanExecutionServiceError>() : nullptr;
        return error && error->kind == UpdatePlanExecutionServiceError::Kind::identityMismatch;
    }
};

TEST_F(PreparingAnExecution, BindsPlanAndProfileAndKeepsTheCallersIdentifier) {
    // The trailing space tells the two identifiers apart: the caller's text must survive in the
    // result and in the provider's input, while the plan's source is trimmed.
    const auto provider = add("sparkle ");
    // Build number and payload are filled in so that a field lost on the way to the provider shows
    // up below.
    update.latestBuildNumber = "530";
    update.actionPayload = {{"downloadURL", "https://h.example/app.zip"}};
    const auto prepared = prepare("sparkle ");
    ASSERT_TRUE(prepared) << messageOf(prepared);
    EXPECT_EQ(prepared->providerIdentifier, "sparkle ");
    EXPECT_EQ(identityOf(prepared->plan).source.rawValue, "sparkle");
    EXPECT_EQ(prepared->trustProfile.candidateID, update.id);
    ASSERT_TRUE(provider->receivedInfo);
    EXPECT_EQ(provider->receivedInfo->id, update.id);
    EXPECT_EQ(provider->receivedInfo->appId, installation.id);
    EXPECT_EQ(provider->receivedInfo->providerIdentifier, "sparkle ");
    EXPECT_EQ(provider->receivedInfo->latestBuildNumber, "530");
    EXPECT_EQ(provider->receivedInfo->actionPayload, update.actionPayload);
    EXPECT_EQ(provider->receivedCheckedAt, 1234.5);
}

TEST_F(PreparingAnExecution, PinnedVersionBranch) {
    add("sparkle");
    add("github");
    struct Case {
        const char* what;
        std::optional<VersionBranchSelection> branch;
        std::string installed, candidate, provider;
        bool passes;
    };
    // With major 5 pinned for sparkle, 5.2 to 5.3 passes. 5.2 to 6.0 fails on the candidate, 4.9
    // to 5.1 fails on the installed version although the candidate is on the branch, and "beta"
    // has no major to compare. The homebrew and github rows keep good versions and fail on the
    // source alone.
    const Case cases[] = {
        {"no branch, any versions", std::nullopt, "4.9", "9.0", "sparkle", true},
        {"on the branch", VersionBranchSelection{5, "sparkle"}, "5.2", "5.3", "sparkle", true},
        {"candidate leaves the branch", VersionBranchSelection{5, "sparkle"}, "5.2", "6.0", "sparkle", false},
        {"installed not on the branch yet", VersionBranchSelection{5, "sparkle"}, "4.9", "5.1", "sparkle", false},
        {"branch of a source that cannot pin", VersionBranchSelection{5, "homebrew"}, "5.2", "5.3", "sparkle", false},
        {"another provider", VersionBranchSelection{5, "sparkle"}, "5.2", "5.3", "github", false},
        {"candidate without a major", VersionBranchSelection{5, "sparkle"}, "5.2", "beta", "sparkle", false},
    };
    for (const Case& c : cases) {
        installation.currentVersion = c.installed;
        update.latestVersion = c.candidate;
        // A new map in each pass holds at most one pin, and the row without a branch hands over an
        // empty map.
        VersionBranchSelections pins;
        if (c.branch) pins[versionBranchInstallationKey(installation)] = *c.branch;
        registry.setVersionBranches(pins);
        const auto result = prepare(c.provider);
        EXPECT_EQ(result.has_value(), c.passes) << c.what << ": " << messageOf(result);
        if (!c.passes) {
            // All refusals share one text, so the row's description is what identifies a failing
            // case.
            EXPECT_EQ(messageOf(result), "The update is outside the selected version branch. Scan again before updating.")
                << c.what;
        }
    }
}

TEST_F(PreparingAnExecution, ProviderMustBeRegisteredUntrimmedAndAbleToUpdate) {
    add("sparkle");
    EXPECT_EQ(messageOf(prepare("nightly")), "Unsupported format: Provider 'nightly' is not registered");
    // The lookup does not trim: "sparkle" is registered, yet the same name with a trailing space
    // is unknown.
    EXPECT_EQ(messageOf(prepare("sparkle ")), "Unsupported format: Provider 'sparkle ' is not registered");
    const auto checkOnly = add("github", SourceCapabilities::canCheck);
    EXPECT_EQ(messageOf(prepare("github")), "Unsupported format: Provider 'github' cannot perform updates");
    // The capability check comes first, so a provider that can only check is not asked for a
    // candidate.
    EXPECT_EQ(checkOnly->candidates.load(), 0);
}

TEST_F(PreparingAnExecution, ProviderAndBuilderErrorsPassUnchanged) {
    const auto provider = add("sparkle");
    provider->candidateError = TypedPlanError(SparkleTypedPlanError{SparkleTypedPlanError::Kind::installedStateChanged});
    const auto refused = prepare("sparkle");
    ASSERT_FALSE(refused);
    // The provider's error must arrive inside a ClassifiedError with its type intact, since the
    // installed-state query after it depends on more than the message.
    const auto* classified = std::get_if<ClassifiedError>(&refused.error());
    ASSERT_TRUE(classified && classified->get<TypedPlanError>());
    EXPECT_TRUE(classified->isInstalledStateChanged());

    // The candidate stage runs before the trust stage, so an error left here would hide the one
    // set next.
    provider->candidateError.reset();
    trust.error = ApplicationTrustProfileError::sourceMismatch;
    const auto untrusted = prepare("sparkle");
    ASSERT_FALSE(untrusted);
    // std::get throws if the error is not a classified one, which also fails the test.
    const auto* trustError = std::get<ClassifiedError>(untrusted.error()).get<ApplicationTrustProfileError>();
    ASSERT_TRUE(trustError);
    EXPECT_EQ(*trustError, ApplicationTrustProfileError::sourceMismatch);
}

TEST_F(PreparingAnExecution, EveryDisagreementIsAnIdentityMismatch) {
    const auto provider = add("sparkle");
    using PlanChange = std::function<void(ExecutionPlanIdentity&)>;
    using ProfileChange = std::function<void(ApplicationTrustProfile&)>;
    struct Case {
        const char* what;
        PlanChange plan;
        ProfileChange profile;
    };
    // Each row changes a single field on one side and leaves the other side's function empty. For
    // example, the plan's source becomes "Sparkle", which differs from "sparkle" only in case, or
    // the profile's installed version goes from 5.2 to 5.1.
    const Case cases[] = {
        {"plan names another candidate", [](ExecutionPlanIdentity& i) { i.candidateID = Uuid::random(); }, {}},
        {"plan names another application", [](ExecutionPlanIdentity& i) { i.appID = Uuid::random(); }, {}},
        {"plan names another source", [](ExecutionPlanIdentity& i) { i.source = SourceIdentifier::make("Sparkle"); }, {}},
        {"plan names another candidate fingerprint",
         [](ExecutionPlanIdentity& i) { i.candidateFingerprint.rawValue = std::string(64, '0'); }, {}},
        {"plan names another installed fingerprint", [](ExecutionPlanIdentity& i) { i.installedFingerprint.build = "1"; },
         {}},
        {"profile names another candidate", {}, [](ApplicationTrustProfile& p) { p.candidateID = Uuid::random(); }},
        {"profile names another application", {}, [](ApplicationTrustProfile& p) { p.applicationID = Uuid::random(); }},
        {"profile names another source", {}, [](ApplicationTrustProfile& p) { p.source = SourceIdentifier::github(); }},
        {"profile names another installed fingerprint", {},
         [](ApplicationTrustProfile& p) { p.installedFingerprint.version = "5.1"; }},
        {"profile expects another bundle", {},
         [](ApplicationTrustProfile& p) { p.expectedBundleIdentifier = "com.example.other"; }},
    };
    for (const Case& c : cases) {
        // An empty change must become an empty tamper, since a wrapper around it would throw when
        // called. The change is captured by copy, so the hook does not refer to the row.
        provider->tamper = c.plan ? [change = c.plan](SourceExecutionPlan& plan) {
            // The generic lambda reaches identity in whichever plan type the variant holds.
            std::visit([&](auto& p) { change(p.identity); }, plan);
        } : std::function<void(SourceExecutionPlan&)>();
        // Assigning an empty function also removes the change left by the previous row.
        trust.tamper = c.profile;
        EXPECT_TRUE(isIdentityMismatch(prepare("sparkle"))) << c.what;
    }
    // With both hooks cleared the same fixture must pass, which shows that the mismatches came
    // from the planted changes and not from the setup.
    provider->tamper = {};
    trust.tamper = {};
    EXPECT_TRUE(prepare("sparkle"));
}

}  // namespace
}  // namespace tandrel
