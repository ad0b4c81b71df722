/*
 * Runs a GitHubProvider against two in-memory fakes to check which apps it accepts, how it
 * reshapes the release service's answer and how errors travel through it. The fixture fills the
 * arguments, and make() passes them on together with factories that hand out the fakes and log
 * their calls in the fixture. A test sets the fake's answer before a check and reads the logs
 * afterwards. The provider and the test share the same fake objects, so an answer can be changed
 * after the provider is built.
 */
#include "sources/GitHubProvider.h"

#include <gtest/gtest.h>

#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

// Returns whatever answer holds at the moment of the call, so one test can play several scenarios
// by assigning it between checks.
class FakeReleaseService final : public GitHubReleaseResolving {
public:
    // Three outcomes fit in this type: an error, a success with an empty optional (nothing newer)
    // and a success with an update. The default is the second.
    std::expected<std::optional<AppUpdateInfo>, ProviderError> answer = std::optional<AppUpdateInfo>();
    std::vector<std::string> askedFor;

    // Logs the identifier before answering, so an empty askedFor proves that the provider stopped
    // before reaching the service.
    std::expected<std::optional<AppUpdateInfo>, ProviderError> checkForUpdate(const AppInstallation& installation,
                                                                              std::stop_token) override {
        askedFor.push_back(installation.bundleIdentifier);
        return answer;
    }
};

// Both methods fail, each with a different kind, so the error that comes back tells which of the
// two the provider called.
class FakePlanBuilder final : public GitHubTypedPlanBuilding {
public:
    // Mutable because makeCandidate is const in the interface and still has to count its calls.
    mutable int candidateCalls = 0;
    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo&,
                                                                                      const AppInstallation&,
                                                                                      double, const TypedPlanInputs&) const override {
        ++candidateCalls;
        return std::unexpected(GitHubTypedPlanError{GitHubTypedPlanError::Kind::missingReleaseIdentity});
    }
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate&,
                                                                         const AppInstallation&,
                                                                         const TypedPlanInputs&) const override {
        return std::unexpected(GitHubTypedPlanError{GitHubTypedPlanError::Kind::installedStateChanged});
    }
};

class GitHubProviderTest : public ::testing::Test {
protected:
    // make() reads these arguments, so a test that needs other values has to change them before
    // calling it.
    GitHubProviderTest() {
        arguments.identity = ProviderIdentity::github();
        arguments.architectureContext.hostArch = CPUArchitecture::arm64;
        arguments.architectureContext.osVersion = {15, 0, 0};
        arguments.showBetaUpdates = true;
        arguments.versionBranches = {{"com.example.app|file:///Applications/App.app", VersionBranchSelection{3, "github"}}};
    }

    // The lambdas capture this, so the provider must not outlive the fixture; the tests hold it in
    // a local variable, which is gone before the fixture is torn down. The arguments are passed as
    // an lvalue, which leaves the fixture's own copy for later comparison.
    std::shared_ptr<GitHubProvider> make() {
        GitHubProviderDependencies dependencies{
            .makeReleaseService =
                [this](const GitHubReleaseServiceSettings& settings) {
                    builtWith.push_back(settings);
                    return service;
                },
            .electronUpdaterRepository =
                [this](const std::filesystem::path& bundle) -> std::optional<GitHubRepositoryHint> {
                // Logged before the path is compared, so lookups that find nothing are counted
                // too.
                electronLookups.push_back(bundle);
                if (bundle == "/Applications/Electron.app") return GitHubRepositoryHint{"owner", "repo"};
                return std::nullopt;
            },
            .planBuilder = planBuilder,
        };
        return std::make_shared<GitHubProvider>(arguments, std::move(dependencies));
    }

    GitHubProviderArguments arguments;
    std::shared_ptr<FakeReleaseService> service = std::make_shared<FakeReleaseService>();
    std::shared_ptr<FakePlanBuilder> planBuilder = std::make_shared<FakePlanBuilder>();
    std::vector<GitHubReleaseServiceSettings> builtWith;
    std::vector<std::filesystem::path> electronLookups;
};

TEST_F(GitHubProviderTest, BuildsItsOwnServiceFromItsArguments) {
    const auto provider = make();
    // No check has run yet, so the single entry shows that constructing the provider is what
    // builds the service, and that it does so once.
    ASSERT_EQ(builtWith.size(), 1u);
    EXPECT_EQ(builtWith[0].architectureContext, arguments.architectureContext);
    EXPECT_TRUE(builtWith[0].showBetaUpdates);
    EXPECT_EQ(builtWith[0].versionBranches, arguments.versionBranches);
    // The fixture never sets a lifetime, so the 1800 seconds (half an hour) come from the code
    // under test.
    EXPECT_EQ(builtWith[0].resultCacheLifetimeSeconds, 1800);
    EXPECT_EQ(provider->identifier(), "github");
    EXPECT_EQ(provider->capabilities().rawValue, 67);
    EXPECT_EQ(provider->detectionPriority(), 60);
}

// The rows fix an order of tests. An assigned "github" source or a matching identifier prefix is
// enough by itself, and only otherwise does the Electron lookup decide. The prefix ignores case,
// must stand at the start ("com.example.github.app" fails) and must end at a dot ("io.githubx"
// fails). An app assigned to "sparkle" is still accepted when its bundle yields a repository.
TEST_F(GitHubProviderTest, HandlesAssignedPrefixedOrElectronApplications) {
    const auto provider = make();
    struct Row {
        const char* bundleIdentifier;
        const char* location;
        std::optional<std::string> providerIdentifier;
        bool handled;
        // Whether the Electron lookup is expected to run; the fake lookup stands in for reading
        // the bundle.
        bool readsDisk;
    };
    const Row rows[] = {
        {"com.example.app", "/Applications/App.app", "github", true, false},
        {"IO.GITHUB.owner.repo", "/Applications/App.app", std::nullopt, true, false},
        {"com.github.owner.repo", "/Applications/App.app", std::nullopt, true, false},
        {"com.example.github.app", "/Applications/App.app", std::nullopt, false, true},
        {"io.githubx.owner.repo", "/Applications/App.app", std::nullopt, false, true},
        {"com.example.app", "/Applications/Electron.app", std::nullopt, true, true},
        {"com.example.app", "/Applications/Electron.app", "sparkle", true, true},
        {"com.example.app", "/Applications/App.app", "someOtherSource", false, true},
    };
    for (const auto& row : rows) {
        // The lookup log only grows, so without this the count of one row would carry over into
        // the next.
        electronLookups.clear();
        const auto app =
            test::makeInstallation("1.0", std::nullopt, row.bundleIdentifier, row.location, row.providerIdentifier);
        EXPECT_EQ(provider->canHandle(app), row.handled) << row.bundleIdentifier << " " << row.location;
        EXPECT_EQ(electronLookups.size(), row.readsDisk ? 1u : 0u) << row.bundleIdentifier << " " << row.location;
    }
}

// The refusal has to be an error that names the app. An empty success would read as "nothing
// newer" for an app that was never checked.
TEST_F(GitHubProviderTest, UnhandledApplicationFailsWithoutAskingTheService) {
    const auto provider = make();
    const auto result = provider->checkForUpdate(test::makeInstallation("1.0", std::nullopt, "com.example.other"), {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(providerErrorDescription(result.error()), "App not supported: com.example.other");
    EXPECT_TRUE(service->askedFor.empty());
}

TEST_F(GitHubProviderTest, ServiceAnswerBecomesUpdateInfo) {
    const auto provider = make();
    const auto app = test::makeInstallation("1.0", std::nullopt, "io.github.owner.repo");

    // Nothing newer.
    auto none = provider->checkForUpdate(app, {});
    // The outer has_value says that the check worked, the inner one whether there is an update.
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    // The fields get distinct values, so a field copied into the wrong place breaks the comparison
    // below. The provider identifier is left unset on purpose for the first comparison.
    AppUpdateInfo answer;
    answer.id = Uuid::random();
    answer.appInstallationId = app.id;
    answer.latestVersion = "2.0.0-beta.1";
    answer.latestBuildNumber = "200";
    answer.releaseNotes = "Fixes";
    answer.releaseNotesURL = Url::parse("https://github.com/owner/repo/releases/tag/v2.0.0-beta.1");
    answer.downloadURL = Url::parse("https://github.com/owner/repo/releases/download/v2/App-arm64.zip");
    answer.homepageURL = Url::parse("https://github.com/owner/repo");
    answer.minimumOSVersion = "13.0";
    answer.isPreRelease = true;
    answer.publishedDate = 1'700'000'000;
    answer.stability = UpdateStability::experimental;
    answer.actionPayload = {{"githubReleaseTag", "v2.0.0-beta.1"}, {"downloadURL", "https://github.com/x"}};
    service->answer = std::optional(answer);

    auto result = provider->checkForUpdate(app, {});
    ASSERT_TRUE(result.has_value() && result->has_value());
    // The answer named no source, so "github" here is filled in by the provider. The other values
    // must arrive as the service gave them.
    UpdateInfo expected{
        .id = answer.id,
        .appId = app.id,
        .providerIdentifier = "github",
        .latestVersion = answer.latestVersion,
        .latestBuildNumber = answer.latestBuildNumber,
        .releaseNotes = answer.releaseNotes,
        .releaseNotesURL = answer.releaseNotesURL,
        .releaseNotesResult = std::nullopt,
        .downloadURL = answer.downloadURL,
        .homepageURL = answer.homepageURL,
        .minimumOSVersion = answer.minimumOSVersion,
        .publishedDate = answer.publishedDate,
        .isPreRelease = true,
        .actionPayload = answer.actionPayload,
    };
    EXPECT_EQ(**result, expected);

    // An answer attributed to another source keeps its identifier.
    answer.providerIdentifier = "sparkle";
    // The service holds its own copy of the answer, so the edited one has to be assigned again
    // before the next check.
    service->answer = std::optional(answer);
    result = provider->checkForUpdate(app, {});
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_EQ((*result)->providerIdentifier, "sparkle");
}

TEST_F(GitHubProviderTest, FailuresPassThroughUnchanged) {
    const auto provider = make();
    const auto app = test::makeInstallation("1.0", std::nullopt, "io.github.owner.repo");
    // The two errors have different types, so they sit in different alternatives of ProviderError.
    const ProviderError failures[] = {
        VersionBranchError::repositoryNotResolved(),
        UpdateProviderError::networkError("GitHub API rate limit exceeded"),
    };
    for (const auto& failure : failures) {
        service->answer = std::unexpected(failure);
        const auto result = provider->checkForUpdate(app, {});
        ASSERT_FALSE(result.has_value());
        // The index shows that the error kept its type and was not wrapped in another; the
        // description then covers its content.
        EXPECT_EQ(result.error().index(), failure.index());
        EXPECT_EQ(providerErrorDescription(result.error()), providerErrorDescription(failure));
    }

    // An empty UpdateInfo will do, because the fake plan builder ignores its input and fails with
    // a fixed error.
    const auto candidate = provider->makeCandidate(UpdateInfo{}, app, 10);
    ASSERT_FALSE(candidate.has_value());
    EXPECT_EQ(candidate.error(),
              TypedPlanError(GitHubTypedPlanError{GitHubTypedPlanError::Kind::missingReleaseIdentity}));
    // One call means that the provider delegated once and did not try again after the failure.
    EXPECT_EQ(planBuilder->candidateCalls, 1);
}

}  // namespace
}  // namespace tandrel
