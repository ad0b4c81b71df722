/*
 * Checks how the Homebrew plan builder binds an update to an installed cask and which kind of plan
 * follows. The fixture writes a bundle, pairs it with a Homebrew status, and builds an answer
 * naming a cask token and, if wanted, a list of packages. makeCandidate checks the token and picks
 * usable packages; makeExecutionPlan then chooses between a brew operation, a package install and
 * a user action. Many tests reuse one candidate with a changed installation or context, because
 * the relationship to the cask must hold again when the plan is made.
 */
#include <gtest/gtest.h>

#include "base/Text.h"
#include "plan/BuilderFixtures.h"
#include "plan/HomebrewTypedPlanBuilder.h"
#include "support/BundleBuilder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using namespace test;

// Sixty-four lower-case hex digits, the length of a SHA-256 digest. Its first sixteen,
// "fedcba9876543210", reappear in a metadata revision.
constexpr std::string_view kDigest = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// The type is set by hand and the digest is stored unchecked, so tests can pass entries that the
// builder has to reject.
UpdateArtifactCandidate listed(const std::string& address, ArtifactType type,
                               std::optional<std::string> digest = std::nullopt) {
    UpdateArtifactCandidate entry = UpdateArtifactCandidate::fromURL(url(address));
    entry.containerType = type;
    entry.expectedSHA256 = std::move(digest);
    return entry;
}

class HomebrewBuilder : public ::testing::Test {
protected:
    TempDir dir;
    // The catalogue host is injected and becomes part of the metadata origin that candidates
    // carry.
    HomebrewTypedPlanBuilder builder{TypedPlanHosts{.caskCatalogueHost = "casks.test"}};

    // The name serves as both bundle and executable name, so tests that need several applications
    // pass different names to keep them apart in the directory. The identifier is used for the
    // bundle first and moved only in the last call.
    AppInstallation installation(HomebrewStatus status, std::string bundleIdentifier = "com.example.fixture",
                                 const std::string& name = "Brewed") {
        const auto bundle =
            BundleBuilder(dir.path()).name(name).bundleIdentifier(bundleIdentifier).executable(name, {"arm64"}).write();
        return installationOf(bundle, "1.0", "1", std::move(status), std::move(bundleIdentifier));
    }
    // The package flag and the encoded list are set together, and only when there are packages, so
    // a plain cask answer carries neither key.
    static UpdateInfo cask(const AppInstallation& app, std::string token,
                           const std::vector<UpdateArtifactCandidate>& packages = {}) {
        UpdateInfo info = answer(app, "homebrew", {{"token", std::move(token)}});
        if (!packages.empty()) {
            info.actionPayload["homebrewInstallsPackage"] = "true";
            info.actionPayload["artifactCandidates"] = *UpdateArtifactCandidate::encodeList(packages);
        }
        return info;
    }
    std::expected<UpdateCandidate, TypedPlanError> candidate(const UpdateInfo& info, const AppInstallation& app) const {
        return builder.makeCandidate(info, app, 1.0, {});
    }
    // Whether the cask installs a package is given here in the context, separately from the flag
    // in the answer, so a test can plan one candidate both ways.
    std::expected<SourceExecutionPlan, TypedPlanError> plan(const UpdateCandidate& made, const AppInstallation& app,
                                                            bool installsPackage = false,
                                                            bool hasReceipt = false) const {
        return builder.makeExecutionPlan(made, app, {.installsPackage = installsPackage, .hasAppStoreReceipt = hasReceipt});
    }
};

TEST_F(HomebrewBuilder, TokenBindsTheCandidateToTheInstalledCask) {
    const auto app = installation(HomebrewStatus::adopted("tool"));
    // The token is trimmed and lower-cased before it is compared and stored: "  Tool\n" becomes
    // "tool" in the release identifier, the revision and the catalogue address.
    const auto made = candidate(cask(app, "  Tool\n"), app);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->sourceEvidence.releaseIdentifier, "tool");
    EXPECT_EQ(made->metadataRevision, "homebrew-cask:tool");
    EXPECT_EQ(made->sourceEvidence.metadataOrigin->absoluteString(), "https://casks.test/api/cask/tool.json");

    struct Row {
        std::optional<std::string> token;
        HomebrewTypedPlanError expected;
    };
    // The first two tokens are malformed, with a leading dash and a tap prefix. The third case has
    // no token key at all. The last is well formed but does not name the cask this application was
    // adopted from.
    for (const Row& row : std::vector<Row>{{"-tool", HomebrewTypedPlanError::invalidToken},
                                           {"tap/tool", HomebrewTypedPlanError::invalidToken},
                                           {std::nullopt, HomebrewTypedPlanError::missingToken},
                                           {"other", HomebrewTypedPlanError::sourceRelationshipMismatch}}) {
        UpdateInfo info = cask(app, "");
        if (row.token) info.actionPayload["token"] = *row.token;
        else info.actionPayload.erase("token");
        EXPECT_EQ(failure<HomebrewTypedPlanError>(candidate(info, app)), row.expected) << row.token.value_or("<none>");
    }

    // An application Homebrew cannot manage fails both operations.
    AppInstallation unsupported = app;
    // The candidate was made while the application was still adopted, so the second check below
    // shows that planning does not rely on the earlier one.
    unsupported.homebrewStatus = HomebrewStatus::notSupported();
    EXPECT_EQ(failure<HomebrewTypedPlanError>(candidate(cask(app, "tool"), unsupported)),
              HomebrewTypedPlanError::sourceRelationshipMismatch);
    EXPECT_EQ(failure<HomebrewTypedPlanError>(plan(*made, unsupported)),
              HomebrewTypedPlanError::sourceRelationshipMismatch);
}

TEST_F(HomebrewBuilder, PackageArtifactsAndRevisions) {
    const auto app = installation(HomebrewStatus::adopted("tool"));
    // The zip is dropped, and the two packages keep their order as package 1 and package 2. The
    // first has no digest, and the revision ends in "signed-package" instead of part of a digest.
    const auto made = candidate(cask(app, "tool",
                                     {listed("https://dl.test/tool.zip", ArtifactType::zip),
                                      listed("https://dl.test/tool-1.pkg", ArtifactType::pkg),
                                      listed("https://dl.test/tool-2.pkg", ArtifactType::pkg, std::string(kDigest))}),
                                app);
    ASSERT_TRUE(made.has_value());
    ASSERT_EQ(made->artifacts.size(), 2u);
    EXPECT_EQ(made->artifacts[0].identifier, "homebrew-tool-package-1");
    EXPECT_EQ(made->artifacts[1].identifier, "homebrew-tool-package-2");
    EXPECT_EQ(made->metadataRevision, "homebrew-cask:tool:2.0:signed-package");

    // A single package with a digest puts the first sixteen digits in the revision, giving
    // "homebrew-cask:tool:2.0:fedcba9876543210". The digest is passed in upper case to show that
    // it is lower-cased for both revision and evidence.
    const auto signed_ = candidate(cask(app, "tool", {listed("https://dl.test/t.pkg", ArtifactType::pkg, toUpper(kDigest))}), app);
    ASSERT_TRUE(signed_.has_value());
    EXPECT_EQ(signed_->metadataRevision, "homebrew-cask:tool:2.0:" + std::string(kDigest.substr(0, 16)));
    EXPECT_EQ(signed_->sourceEvidence.authentication.back(),
              SourceAuthenticationEvidence::artifactSHA256(std::string(kDigest)));
    const auto planned = plan(*signed_, app, true);
    ASSERT_TRUE(planned.has_value());
    const auto& artifactPlan = std::get<ArtifactExecutionPlan>(*planned);
    EXPECT_EQ(artifactPlan.installStrategy, InstallStrategy::pkgInstall);
    EXPECT_EQ(artifactPlan.packageVerificationAuthorization,
              PackageVerificationAuthorization::sourceBoundPublisherContinuity());

    // Entries that are not https packages with a well-formed digest are skipped.
    const auto none = candidate(cask(app, "tool",
                                     {listed("https://dl.test/tool.zip", ArtifactType::zip),
                                      listed("http://dl.test/tool.pkg", ArtifactType::pkg),
                                      listed("https://dl.test/tool.pkg", ArtifactType::pkg, std::string(kDigest.substr(1)))}),
                                app);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->artifacts.empty());
    EXPECT_EQ(none->metadataRevision, "homebrew-cask:tool");
    // With no usable package left, a context that says the cask installs one makes planning fail
    // rather than fall back to a brew operation.
    EXPECT_EQ(failure<SourceExecutionPlanValidationError>(plan(*none, app, true)).kind,
              SourceExecutionPlanValidationError::Kind::packageVerificationProfileRequired);
}

// An application that is only eligible for adoption gets an install, an adopted one an upgrade. An
// App Store receipt blocks the first but not the second, because adoption already settles who
// manages the application.
TEST_F(HomebrewBuilder, CaskOperationByAdoptionAndReceipt) {
    const auto eligible = installation(HomebrewStatus::eligibleForAdoption("tool", "2.0"));
    const auto made = candidate(cask(eligible, "tool"), eligible);
    ASSERT_TRUE(made.has_value());
    auto planned = plan(*made, eligible);
    ASSERT_TRUE(planned.has_value());
    // Refers into planned, which is assigned again further down, so it has to be read before that.
    const auto& install = std::get<HomebrewExecutionPlan>(*planned);
    EXPECT_EQ(install.operation, HomebrewOperation::installCask);
    EXPECT_EQ(install.permittedOperations,
              (std::set{HomebrewOperation::installCask, HomebrewOperation::reinstallCask}));
    EXPECT_EQ(failure<HomebrewTypedPlanError>(plan(*made, eligible, false, true)),
              HomebrewTypedPlanError::appStoreOwnershipMismatch);

    // Only the status changes and the token stays the same, so the candidate made earlier still
    // fits this installation.
    AppInstallation adopted = eligible;
    adopted.homebrewStatus = HomebrewStatus::adopted("tool");
    planned = plan(*made, adopted, false, true);
    ASSERT_TRUE(planned.has_value());
    EXPECT_EQ(std::get<HomebrewExecutionPlan>(*planned).operation, HomebrewOperation::upgradeCask);

    // Evidence that no longer names the cask record is refused.
    UpdateCandidate moved = *made;
    // The address is on the right host but names another cask, so the origin has to match the
    // token's own record and not just the catalogue.
    moved.sourceEvidence.metadataOrigin = url("https://casks.test/api/cask/other.json");
    EXPECT_EQ(failure<HomebrewTypedPlanError>(plan(moved, adopted)), HomebrewTypedPlanError::sourceRelationshipMismatch);
}

// Some casks belong to applications that update themselves. For these the plan sends the user to
// the application, provided that the bundle identifier is the one the rule expects.
TEST_F(HomebrewBuilder, VendorUpdaterRules) {
    const auto logi = installation(HomebrewStatus::adopted("logi-options+"), "com.logi.optionsplus", "Logi");
    // A package is listed and the context below says it is installed, yet the vendor updater still
    // wins for this cask, unlike the EA case further down.
    const auto made = candidate(cask(logi, "logi-options+", {listed("https://dl.test/logi.pkg", ArtifactType::pkg)}), logi);
    ASSERT_TRUE(made.has_value());
    const auto planned = plan(*made, logi, true);
    ASSERT_TRUE(planned.has_value());
    const auto& action = std::get<UserActionPlan>(*planned);
    EXPECT_EQ(action.code, "update.requiresUserAction.vendorUpdater");
    EXPECT_EQ(action.title, "Update in Logi Options+");
    EXPECT_EQ(action.actionTitle, "Open Logi Options+");

    const auto impostor = installation(HomebrewStatus::adopted("logi-options+"), "com.example.other", "Impostor");
    // The token agrees with the installed cask, so a candidate is made. The foreign bundle
    // identifier is refused only when the plan is made.
    const auto foreign = candidate(cask(impostor, "logi-options+"), impostor);
    ASSERT_TRUE(foreign.has_value());
    EXPECT_EQ(failure<HomebrewTypedPlanError>(plan(*foreign, impostor)), HomebrewTypedPlanError::sourceRelationshipMismatch);

    // EA's rule gives way when the cask installs an https package.
    const auto ea = installation(HomebrewStatus::adopted("ea"), "com.ea.mac.eaapp", "EA");
    const auto packaged = candidate(cask(ea, "ea", {listed("https://dl.test/ea.pkg", ArtifactType::pkg)}), ea);
    ASSERT_TRUE(packaged.has_value());
    // One candidate gives both results: without the context flag the user is sent to the EA app,
    // with it the package is installed.
    EXPECT_EQ(std::get<UserActionPlan>(*plan(*packaged, ea, false)).title, "Update in EA app");
    EXPECT_TRUE(std::holds_alternative<ArtifactExecutionPlan>(*plan(*packaged, ea, true)));
}

TEST_F(HomebrewBuilder, EditionsAndMaintenanceUpdates) {
    const std::string product(kEditionProductBundleIdentifier);
    const auto bundle = BundleBuilder(dir.path()).name("Tableau Desktop 2023.1").bundleIdentifier(product)
                            .version("2023.1.4").write();
    // The returned path is not needed. This second edition only has to be on disk beside the
    // first, so that the builder can find it when it plans.
    BundleBuilder(dir.path()).name("Tableau Desktop 2024.2").bundleIdentifier(product).version("2024.2.0").write();
    const auto app = installationOf(bundle, "2023.1.4", "1", HomebrewStatus::adopted("tableau"), product);

    UpdateInfo info = cask(app, "tableau");
    // Same edition as the installed 2023.1.4, so the ordinary brew plan applies although a newer
    // edition is present.
    info.latestVersion = "2023.1.9";
    auto made = candidate(info, app);
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(std::holds_alternative<HomebrewExecutionPlan>(*plan(*made, app)));

    // Now the offered version is the one the neighbouring 2024.2 bundle already has, so the user
    // is told about it instead of Homebrew being run.
    info.latestVersion = "2024.2.0";
    made = candidate(info, app);
    ASSERT_TRUE(made.has_value());
    const auto edition = plan(*made, app);
    ASSERT_TRUE(edition.has_value());
    EXPECT_EQ(std::get<UserActionPlan>(*edition).code, "update.requiresUserAction.editionAlreadyInstalled");
    EXPECT_EQ(std::get<UserActionPlan>(*edition).title, "Newer edition already installed");

    info.latestVersion = "2023.1.9";
    // This flag replaces the cask revision with a fixed one and leaves the candidate without a
    // build. The plan becomes a user action that opens the installed edition, 2023.1.
    info.actionPayload["tableauMaintenance"] = "true";
    made = candidate(info, app);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->metadataRevision, "tableau-maintenance");
    EXPECT_EQ(made->build, std::nullopt);
    const auto maintenance = plan(*made, app);
    ASSERT_TRUE(maintenance.has_value());
    const auto& action = std::get<UserActionPlan>(*maintenance);
    EXPECT_EQ(action.code, "update.requiresUserAction.tableauMaintenance");
    EXPECT_EQ(action.actionTitle, "Open Tableau 2023.1");

    // The installation no longer carries its edition when the plan is made.
    AppInstallation lost = app;
    // The candidate is still the 2023.1.9 maintenance update, while the installation now reports
    // 2024.1.0, so their editions no longer agree.
    lost.currentVersion = "2024.1.0";
    EXPECT_EQ(failure<HomebrewTypedPlanError>(plan(*made, lost)), HomebrewTypedPlanError::sourceRelationshipMismatch);
    // The maintenance flag is still set, and 2024.2.1 lies outside the installed 2023.1 edition,
    // so this is refused before any candidate exists.
    info.latestVersion = "2024.2.1";
    EXPECT_EQ(failure<HomebrewTypedPlanError>(candidate(info, app)), HomebrewTypedPlanError::sourceRelationshipMismatch);
}

}  // namespace
}  // namespace tandrel
