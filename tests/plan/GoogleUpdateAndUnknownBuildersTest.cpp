/*
 * Exercises two plan builders against bundles written to a temporary directory: one ties a Google
 * updater answer to the metadata in the installed bundle, the other decides whether a download
 * found for an unknown source may become an artifact. Each fixture makes an answer that passes,
 * and a test then changes one part of it. makeCandidate turns the answer into an UpdateCandidate
 * or an error, and makeExecutionPlan turns that candidate into an artifact plan or a user action.
 * Both calls also take the installed application, so some tests alter the bundle or the candidate
 * between them to show that the second call checks again.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include <functional>

#include "base/Crypto.h"
#include "base/Text.h"
#include "plan/BuilderFixtures.h"
#include "plan/GoogleUpdateTypedPlanBuilder.h"
#include "plan/UnknownTypedPlanBuilder.h"
#include "sources/GoogleUpdateProvider.h"
#include "support/BundleBuilder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using namespace test;
using GoogleKind = GoogleUpdateTypedPlanError::Kind;

// Goes both into the bundle as KSUpdateURL and into the answer through endpointIdentifier, so the
// two agree unless a test changes one side.
constexpr const char* kUpdateURL = "https://omaha.test/service/update2";

class GoogleUpdateBuilder : public ::testing::Test {
protected:
    // Must stay declared before app: members are initialized in declaration order, and app's
    // initializer writes a bundle into this directory.
    TempDir dir;
    GoogleUpdateTypedPlanBuilder builder;

    // Writes a bundle carrying both updater keys and returns its path. Each extra bundle in a test
    // takes its own name, because writing "Omaha" again replaces the metadata that app points to.
    std::filesystem::path bundle(const std::string& name, const char* updateURL = kUpdateURL,
                                 const char* productID = "com.example.fixture") {
        return BundleBuilder(dir.path()).name(name).extra("KSProductID", productID).extra("KSUpdateURL", updateURL).write();
    }
    AppInstallation app = installationOf(bundle("Omaha"));

    // Builds an answer that matches app's bundle. The extra entries are applied last, so they can
    // overwrite the matching identifiers as well as add keys. Tests that need a download set
    // downloadURL on the result.
    UpdateInfo offer(std::map<std::string, std::string> extra = {}, const char* updateURL = kUpdateURL) const {
        UpdateInfo info = answer(app, "googleUpdate",
                                 {{"googleUpdateProductID", "com.example.fixture"},
                                  {"googleUpdateEndpointIdentifier",
                                   GoogleUpdateProvider::endpointIdentifier(url(updateURL))}});
        for (auto& [key, value] : extra) info.actionPayload[key] = value;
        return info;
    }
    std::expected<UpdateCandidate, TypedPlanError> candidate(const UpdateInfo& info) const {
        return builder.makeCandidate(info, app, 1.0, {});
    }
};

// Each row breaks one link between bundle, answer and download, and expects the error kind for
// that link. Bundle faults are missing or insecure metadata; answer faults are missing or
// mismatched evidence.
TEST_F(GoogleUpdateBuilder, InstalledMetadataAndSourceEvidence) {
    struct Row {
        std::string name;
        // A function rather than a path, so a row's bundle is written only when the loop reaches
        // that row.
        std::function<std::filesystem::path()> bundle;
        std::function<void(UpdateInfo&)> edit;
        GoogleKind expected;
    };
    // Rows that return app.installLocation reuse the matching bundle, which leaves the edited
    // answer as the only thing at fault. The others write a faulty bundle and leave the answer
    // alone. Product identifiers are compared with case, so "com.example.Fixture" does not match
    // "com.example.fixture".
    const std::vector<Row> rows{
        {"empty product", [&] { return bundle("Empty", kUpdateURL, ""); }, [](auto&) {},
         GoogleKind::missingInstalledMetadata},
        {"update URL is a number",
         [&] { return BundleBuilder(dir.path()).name("Number").extra("KSProductID", "p").extra("KSUpdateURL", 7).write(); },
         [](auto&) {}, GoogleKind::missingInstalledMetadata},
        {"no Info.plist", [&] { return BundleBuilder(dir.path()).name("Bare").noInfoPlist().write(); }, [](auto&) {},
         GoogleKind::missingInstalledMetadata},
        {"http update URL", [&] { return bundle("Plain", "http://omaha.test/service/update2"); }, [](auto&) {},
         GoogleKind::insecureMetadataOrigin},
        {"no endpoint in the answer", [&] { return app.installLocation; },
         [](auto& info) { info.actionPayload.erase("googleUpdateEndpointIdentifier"); },
         GoogleKind::missingSourceEvidence},
        {"product in another case", [&] { return app.installLocation; },
         [](auto& info) { info.actionPayload["googleUpdateProductID"] = "com.example.Fixture"; },
         GoogleKind::sourceEvidenceMismatch},
        {"endpoint of the URL with a slash", [&] { return app.installLocation; },
         [](auto& info) {
             // The endpoint identifier is sensitive to a trailing slash: ".../update2/" and
             // ".../update2" count as different endpoints.
             info.actionPayload["googleUpdateEndpointIdentifier"] =
                 GoogleUpdateProvider::endpointIdentifier(url(std::string(kUpdateURL) + "/"));
         },
         GoogleKind::sourceEvidenceMismatch},
        {"http download", [&] { return app.installLocation; },
         [](auto& info) { info.downloadURL = Url::parse("http://dl.test/App.dmg"); }, GoogleKind::insecureArtifactURL},
    };
    for (const Row& row : rows) {
        const AppInstallation target = installationOf(row.bundle());
        UpdateInfo info = offer();
        // offer() addresses its answer to app, so it is readdressed to the row's own installation.
        // This comes before edit, which keeps the last word on the answer.
        info.appId = target.id;
        row.edit(info);
        EXPECT_EQ(failure<GoogleUpdateTypedPlanError>(builder.makeCandidate(info, target, 1.0, {})).kind, row.expected)
            << row.name;
    }
}

TEST_F(GoogleUpdateBuilder, PackageHashAndNameRules) {
    // The byte 0xfb is chosen because its base64 form uses both characters that differ in the
    // URL-safe alphabet. Three such bytes encode as "+/v7", and the last two of the 32 as "+/s=",
    // so the replacements below give "-_v7" ten times and then "-_s".
    const std::string bytes(32, '\xfb');
    std::string urlSafe = base64Encode(bytes);
    std::ranges::replace(urlSafe, '+', '-');
    std::ranges::replace(urlSafe, '/', '_');
    std::erase(urlSafe, '=');
    // Guards the test data: without a translated character the URL-safe case below would prove
    // nothing beyond plain base64.
    ASSERT_NE(urlSafe.find('_'), std::string::npos);
    const std::string hex = toHex(bytes);

    // Upper-case hex and unpadded URL-safe base64 both normalize to the spelling toHex gives, so
    // later comparisons need only one form.
    EXPECT_EQ(GoogleUpdateTypedPlanBuilder::normalizedPackageSHA256(toUpper(hex)), hex);
    EXPECT_EQ(GoogleUpdateTypedPlanBuilder::normalizedPackageSHA256(urlSafe), hex);
    EXPECT_EQ(GoogleUpdateTypedPlanBuilder::normalizedPackageSHA256(""), std::nullopt);
    // Thirty-one bytes encode to 44 characters, just as 32 bytes do with padding, so the decoded
    // length has to be checked and not the length of the text. The other value is hex with one
    // digit cut off, 63 instead of 64.
    for (const std::string& bad : {base64Encode(std::string(31, 'x')), hex.substr(1)})
        EXPECT_FALSE(GoogleUpdateTypedPlanBuilder::normalizedPackageSHA256(bad).has_value()) << bad;

    // 255 characters is the longest name accepted and 256 is refused. The names below also rule
    // out the directory entries "." and "..", both kinds of path separator, a leading blank and an
    // empty name.
    EXPECT_TRUE(GoogleUpdateTypedPlanBuilder::validatedPackageName(std::string(255, 'n')).has_value());
    for (const std::string& bad : {std::string(256, 'n'), std::string("."), std::string(".."), std::string("a/b.dmg"),
                                   std::string("a\\b.dmg"), std::string(" App.dmg"), std::string()})
        EXPECT_FALSE(GoogleUpdateTypedPlanBuilder::validatedPackageName(bad).has_value()) << bad;

    // A malformed hash fails the answer even without a download; a good one is evidence anyway.
    EXPECT_EQ(failure<GoogleUpdateTypedPlanError>(candidate(offer({{"omahaPackageSHA256", hex.substr(1)}}))).kind,
              GoogleKind::invalidPackageHash);
    // The answer has no download, so no artifact results, yet the digest is still recorded as the
    // last authentication entry, in normalized hex rather than the base64 it arrived in.
    const auto hashed = candidate(offer({{"omahaPackageSHA256", urlSafe}}));
    ASSERT_TRUE(hashed.has_value());
    EXPECT_TRUE(hashed->artifacts.empty());
    EXPECT_EQ(hashed->sourceEvidence.authentication.back(), SourceAuthenticationEvidence::artifactSHA256(hex));
}

// A package name given in the answer must equal the last path component of the download URL after
// percent-decoding: "Example%20App.dmg" matches "Example App.dmg".
TEST_F(GoogleUpdateBuilder, PackageNameMustBeTheDownloadsFileName) {
    UpdateInfo info = offer({{"omahaPackageName", "Example App.dmg"},
                             {"omahaPackageSize", "0"},
                             {"downloadSize", "99"}});
    info.downloadURL = Url::parse("https://dl.test/edge/Example%20App.dmg");
    const auto made = candidate(info);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->artifacts[0].kind, ArtifactType::dmg);
    // A package size of "0" means the size is unknown. The general downloadSize of 99 does not
    // step in for it, so no byte count is expected.
    EXPECT_EQ(made->artifacts[0].expectedByteCount, std::nullopt);
    EXPECT_EQ(made->artifacts[0].metadataOrigin.absoluteString(), kUpdateURL);
    const auto planned = builder.makeExecutionPlan(*made, app, {});
    ASSERT_TRUE(planned.has_value());
    EXPECT_EQ(std::get<ArtifactExecutionPlan>(*planned).installStrategy, InstallStrategy::mountDmgCopy);

    // Dropping the blank is enough to break the match, since the URL still decodes to "Example
    // App.dmg".
    info.actionPayload["omahaPackageName"] = "ExampleApp.dmg";
    EXPECT_EQ(failure<GoogleUpdateTypedPlanError>(candidate(info)).kind, GoogleKind::artifactURLMismatch);

    // No package name is given here, and the candidate is still made: the name check applies only
    // when there is a name to compare.
    UpdateInfo package = offer({{"omahaPackageSize", "4096"}});
    package.downloadURL = Url::parse("https://dl.test/App.pkg");
    const auto packaged = candidate(package);
    ASSERT_TRUE(packaged.has_value());
    EXPECT_EQ(packaged->artifacts[0].expectedByteCount, 4096);
    // A pkg passes as a candidate but not as a plan, because the empty context supplies no package
    // verification profile. The refusal therefore comes from the second call.
    EXPECT_EQ(failure<SourceExecutionPlanValidationError>(builder.makeExecutionPlan(*packaged, app, {})).kind,
              SourceExecutionPlanValidationError::Kind::packageVerificationProfileRequired);
}

// An answer with no download leads to a plan that opens the installed application, leaving the
// update to the vendor's own updater.
TEST_F(GoogleUpdateBuilder, WithoutDownloadOpenTheAppAndAChangedEndpointIsRefused) {
    const auto made = candidate(offer());
    ASSERT_TRUE(made.has_value());
    const auto planned = builder.makeExecutionPlan(*made, app, {});
    ASSERT_TRUE(planned.has_value());
    const auto& action = std::get<UserActionPlan>(*planned);
    EXPECT_EQ(action.code, "update.requiresUserAction.googleUpdaterMissingArtifact");
    EXPECT_EQ(action.kind, UserActionPlanKind::vendorUpdater);
    EXPECT_EQ(action.actionTitle, "Open App");
    EXPECT_EQ(action.destination.kind, UserActionDestination::Kind::installedApplication);

    // The same product under another update URL is another revision; rewriting KSUpdateURL after the
    // candidate was made refuses the plan before the fingerprint is compared.
    const auto other = GoogleUpdateTypedPlanBuilder::revision({"com.example.fixture", url("https://omaha.test/b")});
    EXPECT_NE(made->metadataRevision, other);
    // Writes over the bundle app points to, while app and the candidate stay as they were. The
    // refusal below shows that makeExecutionPlan reads the metadata from disk again. The product
    // is kept, so the update URL is the only difference.
    BundleBuilder(dir.path()).name("Omaha").extra("KSProductID", "com.example.fixture")
        .extra("KSUpdateURL", "https://omaha.test/service/update3").write();
    EXPECT_EQ(failure<GoogleUpdateTypedPlanError>(builder.makeExecutionPlan(*made, app, {})).kind,
              GoogleKind::sourceEvidenceMismatch);
}

// ---- unknown source ----

class UnknownBuilder : public ::testing::Test {
protected:
    TempDir dir;
    // The curated feed host is injected, so the curated rules can be tested against a reserved
    // test name.
    UnknownTypedPlanBuilder builder{TypedPlanHosts{.curatedFeedHost = "releases.curated.test"}};
    AppInstallation app = installationOf(BundleBuilder(dir.path()).name("Stray").write());

    // An electron-updater discovery that passes every promotion rule.
    UpdateInfo discovery(std::map<std::string, std::string> changes = {}) const {
        // The changes reach only the payload. A test that needs another download or version has to
        // set those fields on the returned answer.
        UpdateInfo info = answer(app, "unknownFallback",
                                 {{"unknownSourceDiscovery", "true"},
                                  {"unknownDiscoveredProvider", "custom"},
                                  {"unknownDiscoveryOrigin", "installedElectronConfiguration"},
                                  {"unknownMetadataOrigin", "https://updates.stray.test/latest-mac.yml"}});
        info.downloadURL = Url::parse("https://updates.stray.test/Stray-2.0.zip");
        for (auto& [key, value] : changes) info.actionPayload[key] = value;
        return info;
    }
    // Uses app unless a target is given; the curated feed test passes its own installation.
    std::expected<UpdateCandidate, TypedPlanError> candidate(const UpdateInfo& info,
                                                             const AppInstallation* target = nullptr) const {
        return builder.makeCandidate(info, target ? *target : app, 1.0, {});
    }
    std::expected<SourceExecutionPlan, TypedPlanError> plan(const UpdateCandidate& made) const {
        return builder.makeExecutionPlan(made, app, {});
    }
};

// Failing a promotion rule is not an error. The candidate is still made, but without artifacts and
// with its evidence marked unauthenticated, so the plan can fall back to a user action.
TEST_F(UnknownBuilder, PromotionRules) {
    struct Row {
        std::string name;
        std::map<std::string, std::string> changes;
        bool promoted;
    };
    // The provider is trimmed before it is compared, so " custom\n" counts as "custom", while the
    // discovery flag and the origin must match exactly, including case and blanks. Origin and
    // provider must also belong together. A Sparkle feed further needs sparkleSignatureArtifactURL
    // to name the download itself.
    const std::vector<Row> rows{
        {"electron configuration", {}, true},
        {"discovered provider with blanks", {{"unknownDiscoveredProvider", " custom\n"}}, true},
        {"discovery flag in capitals", {{"unknownSourceDiscovery", "TRUE"}}, false},
        {"discovery flag with a blank", {{"unknownSourceDiscovery", " true"}}, false},
        {"origin with blanks", {{"unknownDiscoveryOrigin", " installedElectronConfiguration"}}, false},
        {"origin of another provider", {{"unknownDiscoveredProvider", "sparkle"}}, false},
        {"http metadata", {{"unknownMetadataOrigin", "http://updates.stray.test/latest-mac.yml"}}, false},
        {"migration envelope", {{"publisherMigrationPayload", "e30="}}, false},
        {"Sparkle feed without signed address",
         {{"unknownDiscoveredProvider", "sparkle"}, {"unknownDiscoveryOrigin", "installedSparkleFeed"}}, false},
        {"Sparkle feed signed for the download",
         {{"unknownDiscoveredProvider", "sparkle"},
          {"unknownDiscoveryOrigin", "installedSparkleFeed"},
          {"sparkleSignatureArtifactURL", "https://updates.stray.test/Stray-2.0.zip"}},
         true},
    };
    for (const Row& row : rows) {
        const auto made = candidate(discovery(row.changes));
        ASSERT_TRUE(made.has_value()) << row.name;
        EXPECT_EQ(made->artifacts.size(), row.promoted ? 1u : 0u) << row.name;
        EXPECT_EQ(made->sourceEvidence.authentication,
                  std::vector{row.promoted ? SourceAuthenticationEvidence::httpsTransport()
                                           : SourceAuthenticationEvidence::unauthenticated()})
            << row.name;
    }

    // Everything but the container type still passes, so this shows that a pkg is not promoted.
    UpdateInfo package = discovery();
    package.downloadURL = Url::parse("https://updates.stray.test/Stray-2.0.pkg");
    EXPECT_TRUE(candidate(package)->artifacts.empty());
}

// Promotion from the curated feed depends on application, provider, download host and version form
// together; each refused case below breaks one of them.
TEST_F(UnknownBuilder, CuratedFeedMustBeExactlyTheFeeds) {
    const auto bundle = BundleBuilder(dir.path()).name("Zadeda").bundleIdentifier("zozudive.vezevu.razizer").write();
    const auto curated = installationOf(bundle, "1.0", "1", HomebrewStatus::unknown(), "zozudive.vezevu.razizer");
    // The version goes into both latestVersion and the file name, so those two agree in each case.
    // The host changes only the download, while the metadata origin stays on the curated feed.
    const auto release = [&](std::string version, std::string host, std::string provider) {
        UpdateInfo info = answer(curated, "unknownFallback",
                                 {{"unknownSourceDiscovery", "true"},
                                  {"unknownDiscoveredProvider", provider},
                                  {"unknownDiscoveryOrigin", "curatedPublisherFeed"},
                                  {"unknownMetadataOrigin",
                                   "https://releases.curated.test/desktop/releases/darwin/universal/RELEASES.json"}});
        info.latestVersion = version;
        info.downloadURL = Url::parse("https://" + host + "/desktop/releases/darwin/universal/Zadeda-darwin-universal-" +
                                      version + ".zip");
        return info;
    };
    // A pre-release suffix is allowed after three numeric parts, as in
    // "Zadeda-darwin-universal-2.4.1-beta.3.zip".
    const auto promoted = candidate(release("2.4.1-beta.3", "releases.curated.test", "custom"), &curated);
    ASSERT_TRUE(promoted.has_value());
    ASSERT_EQ(promoted->artifacts.size(), 1u);
    EXPECT_EQ(promoted->artifacts[0].identifier, "unknown-inspection-curatedPublisherFeed");
    EXPECT_EQ(promoted->metadataRevision, "unknown-discovery:curatedPublisherFeed");
    // In order: a version with only two parts, a download from a host other than the feed's, and a
    // provider that does not go with the curated origin.
    for (const auto& info : {release("2.4", "releases.curated.test", "custom"),
                             release("2.4.1", "elsewhere.test", "custom"),
                             release("2.4.1", "releases.curated.test", "github")})
        EXPECT_TRUE(candidate(info, &curated)->artifacts.empty()) << info.downloadURL->absoluteString();
    // The same release for another application is not the curated one.
    UpdateInfo stranger = release("2.4.1", "releases.curated.test", "custom");
    // Readdressed to app so that the answer and the installation agree, which leaves the
    // application's identity as the reason for refusal.
    stranger.appId = app.id;
    EXPECT_TRUE(candidate(stranger)->artifacts.empty());
}

// A size of "0" counts as unknown. Once sparkleFileLength is present it wins over downloadSize:
// with 900 and 700 both set, 900 is expected.
TEST_F(UnknownBuilder, ByteCountPrefersTheSignedLength) {
    UpdateInfo info = discovery({{"downloadSize", "0"}});
    EXPECT_EQ(candidate(info)->artifacts[0].expectedByteCount, std::nullopt);
    info.actionPayload["downloadSize"] = "700";
    EXPECT_EQ(candidate(info)->artifacts[0].expectedByteCount, 700);
    info.actionPayload["sparkleFileLength"] = "900";
    EXPECT_EQ(candidate(info)->artifacts[0].expectedByteCount, 900);
}

TEST_F(UnknownBuilder, PlansByPromotionAndDiscoveredProvider) {
    struct Row {
        std::string name;
        std::map<std::string, std::string> changes;
        std::string code;
        // An empty optional means that the plan offers no action button.
        std::optional<std::string> actionTitle;
    };
    // Switching the discovery flag off prevents promotion, so the provider and website decide the
    // plan. App Store ownership comes before any website, and a website on apps.apple.com does not
    // count as the publisher's, so that row ends in source verification.
    const std::vector<Row> rows{
        {"App Store, even with a website",
         {{"unknownSourceDiscovery", "false"}, {"unknownDiscoveredProvider", "appStore"},
          {"websiteURL", "https://stray.test/"}},
         "update.requiresUserAction.unknownAppStoreOwnership", std::nullopt},
        {"Sparkle without promotion", {{"unknownSourceDiscovery", "false"}, {"unknownDiscoveredProvider", "sparkle"}},
         "update.requiresUserAction.unknownVendorUpdater", "Open App"},
        {"GitHub with a website",
         {{"unknownSourceDiscovery", "false"}, {"unknownDiscoveredProvider", "github"},
          {"websiteURL", "https://stray.test/"}},
         "update.requiresUserAction.unknownPublisherWebsite", "View Publisher Website"},
        {"GitHub with a storefront website",
         {{"unknownSourceDiscovery", "false"}, {"unknownDiscoveredProvider", "github"},
          {"websiteURL", "https://apps.apple.com/app/id1"}},
         "update.requiresUserAction.unknownSourceVerification", std::nullopt},
        {"no provider", {{"unknownSourceDiscovery", "false"}, {"unknownDiscoveredProvider", "other"}},
         "update.requiresUserAction.unknownSourceVerification", std::nullopt},
    };
    for (const Row& row : rows) {
        const auto made = candidate(discovery(row.changes));
        ASSERT_TRUE(made.has_value()) << row.name;
        const auto planned = plan(*made);
        ASSERT_TRUE(planned.has_value()) << row.name;
        const auto& action = std::get<UserActionPlan>(*planned);
        EXPECT_EQ(action.code, row.code) << row.name;
        EXPECT_EQ(action.actionTitle, row.actionTitle) << row.name;
    }

    auto promoted = candidate(discovery());
    ASSERT_TRUE(promoted.has_value());
    EXPECT_EQ(std::get<ArtifactExecutionPlan>(*plan(*promoted)).installStrategy, InstallStrategy::replaceApp);
    EXPECT_EQ(promoted->sourceEvidence.metadataOrigin->absoluteString(), "https://updates.stray.test/latest-mac.yml");

    // Promoted evidence with a second artifact is no longer the promoted shape.
    UpdateCandidate doubled = *promoted;
    doubled.artifacts.push_back(doubled.artifacts[0]);
    // A separate identifier keeps the two artifacts from being duplicates by name, so the number
    // of artifacts is what departs from the promoted shape.
    doubled.artifacts[1].identifier = "second";
    EXPECT_EQ(std::get<UserActionPlan>(*plan(doubled)).code, "update.requiresUserAction.unknownPublisherWebsite");

    // The answer is addressed to app but the installation is a different path, so the identifiers
    // disagree and no candidate is made.
    EXPECT_EQ(failure<UnknownTypedPlanError>(builder.makeCandidate(discovery(), installationOf(dir.path() / "Gone.app"),
                                                                   1.0, {})),
              UnknownTypedPlanError::appIdentifierMismatch);
}

}  // namespace
}  // namespace tandrel
