/*
 * Checks which applications the fallback provider takes, how it turns a detection service's answer
 * into an UpdateInfo, and how it hands plan building on. A Fixture wires one provider to two
 * recording fakes through shared pointers, so a test can script the service's result before a call
 * and read what was asked afterwards. The first two tests go through canHandle and checkForUpdate,
 * while the payload table calls answer directly and skips the service. In the result the provider
 * puts its own identifier on the update and moves the source that made the find into the payload.
 */
#include "sources/UnknownFallbackProvider.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using Payload = std::map<std::string, std::string>;

// The detection service's stand-in: a fixed answer (or failure), with the installations it was asked about.
struct FakeUnknownFallbackCheck final : UnknownFallbackChecking {
    // Starts as a success holding an empty optional, which means "asked, no update"; a failure has
    // to be set explicitly through std::unexpected.
    std::expected<std::optional<AppUpdateInfo>, ProviderError> result = std::optional<AppUpdateInfo>();
    std::vector<std::string> asked;
    std::mutex mutex;

    std::expected<std::optional<AppUpdateInfo>, ProviderError> detect(const AppInstallation& installation,
                                                                       std::stop_token) override {
        // The lock also covers the copy of result, because the return value is built before the
        // guard is destroyed.
        std::lock_guard lock(mutex);
        asked.push_back(installation.bundleIdentifier);
        return result;
    }
};

// Both methods refuse, each with a different error, so a test can tell from the error alone which
// of them was reached. The call log is mutable because the interface methods are const.
struct FakePlanBuilder final : UnknownTypedPlanBuilding {
    mutable std::vector<std::string> calls;
    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo& info,
                                                                                        const AppInstallation&,
                                                                                        double checkedAt, const TypedPlanInputs&) const override {
        // The cast keeps the log entry short: std::to_string on the double 42 would give
        // "42.000000", on the int it gives "42".
        calls.push_back("candidate " + info.providerIdentifier + " " + std::to_string(static_cast<int>(checkedAt)));
        return std::unexpected(UnknownTypedPlanError::appIdentifierMismatch);
    }
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate&, const AppInstallation&,
                                                                         const TypedPlanInputs&) const override {
        calls.push_back("plan");
        return std::unexpected(UnknownTypedPlanError::installedStateChanged);
    }
};

struct Fixture {
    test::TempDir dir;
    std::shared_ptr<FakeUnknownFallbackCheck> service = std::make_shared<FakeUnknownFallbackCheck>();
    std::shared_ptr<FakePlanBuilder> builder = std::make_shared<FakePlanBuilder>();
    // Declared after service and builder because members are initialized in declaration order and
    // the provider is built from both. The fixture keeps its own pointers to the same objects, so
    // changing service->result later still affects this provider.
    UnknownFallbackProvider provider{ProviderIdentity::unknownFallback(), service, builder};

    // The bundle path lies inside the temporary directory, so a file the test writes under App.app
    // belongs to the installation returned here. Repeated calls describe the same path and bundle
    // identifier.
    AppInstallation app(std::optional<std::string> providerIdentifier = std::nullopt) const {
        return test::makeInstallation("1.0", std::nullopt, "com.example.app", dir.path() / "App.app",
                                      std::move(providerIdentifier));
    }
};

std::optional<Url> url(const char* text) { return Url::parse(text); }

// Fills the descriptive fields with values that differ from empty or false, so a field dropped on
// the way to UpdateInfo shows up as a mismatch instead of passing by default.
AppUpdateInfo detection(std::optional<std::string> provider, Payload payload = {}) {
    AppUpdateInfo info = test::makeCandidate("2.0", "200", std::move(provider), std::move(payload));
    info.releaseNotes = "Notes";
    info.isPreRelease = true;
    info.publishedDate = 1.7e9;
    info.minimumOSVersion = "13.0";
    info.stability = UpdateStability::beta;
    return info;
}

TEST(UnknownFallbackProvider, HandlesOnlyApplicationsOfNoKnownSourceWithoutAStoreReceipt) {
    Fixture f;
    EXPECT_EQ(f.provider.identifier(), "unknownFallback");
    // 3 is the two lowest bits, 1 | 2: checking and updating, without release notes.
    EXPECT_EQ(f.provider.capabilities().rawValue, 3);
    EXPECT_EQ(f.provider.detectionPriority(), 10);

    struct Case {
        std::optional<std::string> providerIdentifier;
        bool handled;
    };
    // The rule excludes known sources instead of matching a fixed name: no identifier, the
    // provider's own one and the unrecognized "somethingElse" are all accepted, while the
    // identifiers of four other built-in sources are refused.
    for (const auto& c : std::vector<Case>{{std::nullopt, true},
                                           {"unknownFallback", true},
                                           {"somethingElse", true},
                                           {"sparkle", false},
                                           {"github", false},
                                           {"custom", false},
                                           {"appStore", false}}) {
        SCOPED_TRACE(c.providerIdentifier.value_or("(none)"));
        EXPECT_EQ(f.provider.canHandle(f.app(c.providerIdentifier)), c.handled);
    }

    // Written only after the loop, because the receipt belongs to the bundle path that f.app()
    // uses in the loop as well; earlier it would turn the accepted cases into refusals.
    f.dir.write("App.app/Contents/_MASReceipt/receipt", "receipt");
    EXPECT_FALSE(f.provider.canHandle(f.app()));
    // checkForUpdate applies the eligibility rule itself and does not rely on the caller having
    // used canHandle. It ends in an unsupported-app error before the service is reached, which is
    // why the asked list stays empty.
    auto answer = f.provider.checkForUpdate(f.app(), {});
    ASSERT_FALSE(answer);
    EXPECT_EQ(providerErrorDescription(answer.error()), "App not supported: com.example.app");
    EXPECT_TRUE(f.service->asked.empty());
}

TEST(UnknownFallbackProvider, ServiceAnswersAndFailuresPassThrough) {
    Fixture f;
    auto nothing = f.provider.checkForUpdate(f.app(), {});
    ASSERT_TRUE(nothing);
    // Two levels are tested: the outer expected says the check worked, the inner optional says
    // that no update was found.
    EXPECT_FALSE(*nothing);

    f.service->result = std::unexpected(ForeignError{"GitHub rate limit reached"});
    auto failed = f.provider.checkForUpdate(f.app(), {});
    ASSERT_FALSE(failed);
    // The service's error text arrives without a prefix such as "Update check failed:", so a rate
    // limit stays recognizable to whoever shows the message.
    EXPECT_EQ(providerErrorDescription(failed.error()), "GitHub rate limit reached");
    // Two checks of the same application give two requests, so neither the empty answer nor the
    // failure was remembered or retried.
    EXPECT_EQ(f.service->asked.size(), 2u);

    AppUpdateInfo found = detection("github");
    found.releaseNotesURL = url("https://github.com/o/r/releases/tag/v2.0");
    found.downloadURL = url("https://objects.githubusercontent.com/o/r/App.zip");
    f.service->result = std::optional(found);
    auto answer = f.provider.checkForUpdate(f.app(), {});
    // Both levels must hold before the double dereference below; ASSERT stops the test here
    // instead of reading an empty optional.
    ASSERT_TRUE(answer && *answer);
    const UpdateInfo& info = **answer;
    // The detection's own id is kept, not replaced by a new one, and its appInstallationId becomes
    // appId.
    EXPECT_EQ(info.id, found.id);
    EXPECT_EQ(info.appId, found.appInstallationId);
    EXPECT_EQ(info.providerIdentifier, "unknownFallback");
    EXPECT_EQ(info.latestVersion, "2.0");
    EXPECT_EQ(info.latestBuildNumber, "200");
    EXPECT_EQ(info.releaseNotes, "Notes");
    EXPECT_EQ(info.releaseNotesURL, found.releaseNotesURL);
    EXPECT_EQ(info.downloadURL, found.downloadURL);
    EXPECT_EQ(info.minimumOSVersion, "13.0");
    EXPECT_EQ(info.publishedDate, 1.7e9);
    EXPECT_TRUE(info.isPreRelease);
    // The detection carried an empty payload, so these four keys are added by the provider. The
    // metadata origin is the release notes address although the download host would qualify too:
    // the notes are looked at first.
    EXPECT_EQ(info.actionPayload, (Payload{{"unknownSourceDiscovery", "true"},
                                           {"unknownDiscoveredProvider", "github"},
                                           {"unknownDiscoveryOrigin", "boundedGitHubResolver"},
                                           {"unknownMetadataOrigin", "https://github.com/o/r/releases/tag/v2.0"}}));
}

TEST(UnknownFallbackProvider, DiscoveryKeysRecordWhereTheUpdateCameFrom) {
    struct Case {
        const char* label;
        AppUpdateInfo detected;
        Payload expected;
    };
    // Takes the detection by value, so a case can change its copy freely. All three addresses are
    // overwritten, with null clearing the field, so only what the case names can supply a metadata
    // origin.
    auto withUrls = [](AppUpdateInfo info, const char* notes, const char* homepage, const char* download) {
        info.releaseNotesURL = notes ? Url::parse(notes) : std::nullopt;
        info.homepageURL = homepage ? Url::parse(homepage) : std::nullopt;
        info.downloadURL = download ? Url::parse(download) : std::nullopt;
        return info;
    };
    const Payload curated = {{"unknownDiscoveryOrigin", "curatedPublisherFeed"},
                             {"unknownMetadataOrigin", "https://feeds.example.com/app.json"},
                             {"downloadURL", "https://cdn.example.com/a.zip"}};
    // Origin keys are added only for a "github" detection that brought no origin of its own; the
    // other cases get just the discovery flag and the source name, "unknown" if there is none. The
    // metadata origin is the first https address on a GitHub host, in the order notes, homepage,
    // download. In the letter-case row the notes on example.com are passed over, the homepage
    // matches despite its capitals and is stored as spelled, and the download is not reached. A
    // host must match at a dot, so notgithub.com yields no metadata origin.
    const std::vector<Case> cases = {
        {"curated feed entries stay", withUrls(detection("sparkle", curated), "https://github.com/o/r", nullptr, nullptr),
         {{"unknownDiscoveryOrigin", "curatedPublisherFeed"},
          {"unknownMetadataOrigin", "https://feeds.example.com/app.json"},
          {"downloadURL", "https://cdn.example.com/a.zip"},
          {"unknownSourceDiscovery", "true"},
          {"unknownDiscoveredProvider", "sparkle"}}},
        {"github origin kept when the service wrote one",
         withUrls(detection("github", {{"unknownDiscoveryOrigin", "installedElectronConfiguration"}}),
                  "https://github.com/o/r", nullptr, nullptr),
         {{"unknownDiscoveryOrigin", "installedElectronConfiguration"},
          {"unknownSourceDiscovery", "true"},
          {"unknownDiscoveredProvider", "github"}}},
        {"homepage before download, raw host and subdomain, letter case",
         withUrls(detection("github"), "https://example.com/notes", "HTTPS://WWW.GitHub.com/o/r",
                  "https://raw.githubusercontent.com/o/r/a.zip"),
         {{"unknownSourceDiscovery", "true"},
          {"unknownDiscoveredProvider", "github"},
          {"unknownDiscoveryOrigin", "boundedGitHubResolver"},
          {"unknownMetadataOrigin", "HTTPS://WWW.GitHub.com/o/r"}}},
        {"download on the user-content host",
         withUrls(detection("github"), nullptr, nullptr, "https://githubusercontent.com/o/r/a.zip"),
         {{"unknownSourceDiscovery", "true"},
          {"unknownDiscoveredProvider", "github"},
          {"unknownDiscoveryOrigin", "boundedGitHubResolver"},
          {"unknownMetadataOrigin", "https://githubusercontent.com/o/r/a.zip"}}},
        {"not https", withUrls(detection("github"), "http://github.com/o/r", "ftp://github.com/o/r", nullptr),
         {{"unknownSourceDiscovery", "true"},
          {"unknownDiscoveredProvider", "github"},
          {"unknownDiscoveryOrigin", "boundedGitHubResolver"}}},
        {"look-alike hosts", withUrls(detection("github"), "https://notgithub.com/o/r", "https://github.com.evil.example/o",
                                      "https://evilgithubusercontent.com/a.zip"),
         {{"unknownSourceDiscovery", "true"},
          {"unknownDiscoveredProvider", "github"},
          {"unknownDiscoveryOrigin", "boundedGitHubResolver"}}},
        {"no reporting source", withUrls(detection(std::nullopt, {{"unknownSourceDiscovery", "false"}}),
                                         "https://github.com/o/r", nullptr, nullptr),
         {{"unknownSourceDiscovery", "true"}, {"unknownDiscoveredProvider", "unknown"}}},
        {"another source", withUrls(detection("appStore"), "https://github.com/o/r", nullptr, nullptr),
         {{"unknownSourceDiscovery", "true"}, {"unknownDiscoveredProvider", "appStore"}}},
    };
    Fixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const UpdateInfo info = f.provider.answer(c.detected);
        // Compares the whole map, so an unwanted extra key fails as well as a missing one. The "no
        // reporting source" row also shows that a discovery flag of "false" from the service is
        // overwritten with "true".
        EXPECT_EQ(info.actionPayload, c.expected);
        EXPECT_EQ(info.providerIdentifier, "unknownFallback");
    }
}

TEST(UnknownFallbackProvider, PlanBuildingGoesToTheBuilderUnchanged) {
    Fixture f;
    UpdateInfo info;
    info.providerIdentifier = "unknownFallback";
    // The 42 is the checkedAt time. It turns up again in the builder's log as "candidate
    // unknownFallback 42", which shows that both the info and the time were passed through.
    auto candidate = f.provider.makeCandidate(info, f.app(), 42);
    ASSERT_FALSE(candidate);
    EXPECT_EQ(candidate.error(), TypedPlanError(UnknownTypedPlanError::appIdentifierMismatch));
        // The default-constructed candidate reaches the builder too: the provider does not judge
        // it first, and the refusal seen here is the builder's own.
        auto plan = f.provider.makeExecutionPlan(UpdateCandidate{}, f.app(), {});
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), TypedPlanError(UnknownTypedPlanError::installedStateChanged));
    EXPECT_EQ(f.builder->calls, (std::vector<std::string>{"candidate unknownFallback 42", "plan"}));
}

}  // namespace
}  // namespace tandrel
