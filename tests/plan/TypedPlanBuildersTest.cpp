/*
 * Tests how an update provider's answer becomes a plan in two steps, using application bundles
 * written to a temporary folder. makeCandidate takes the answer and an installation record and
 * gives a candidate; makeExecutionPlan then takes that candidate with the same record and gives a
 * plan or an error. Both steps look at the bundle on disk, so several tests alter it between the
 * calls and expect a refusal. One test runs the builders side by side and checks that the folder
 * stays as it was. The last tests cover the table of host names derived from the endpoint
 * configuration.
 */
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/Crypto.h"
#include "model/RecordCoding.h"
#include "plan/AppStoreTypedPlanBuilder.h"
#include "plan/CustomRuleTypedPlanBuilder.h"
#include "plan/GitHubTypedPlanBuilder.h"
#include "plan/GoogleUpdateTypedPlanBuilder.h"
#include "plan/HomebrewTypedPlanBuilder.h"
#include "plan/UnknownTypedPlanBuilder.h"
#include "sources/GoogleUpdateProvider.h"
#include "plan/SparkleTypedPlanBuilder.h"
#include "plan/TypedPlanBuilderRules.h"
#include "sources/TypedPlanHostTable.h"
#include "plan/BuilderFixtures.h"
#include "support/BundleBuilder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::BundleBuilder;
using test::TempDir;
using test::answer;
using test::errorOf;
using test::installationOf;
using test::treeDigest;
using test::url;

// The raw public half of an Ed25519 key made for this run.
std::string freshPublicKey() {
    // Starts as null so that key generation allocates the key itself and stores it here.
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(context);
    EVP_PKEY_keygen(context, &key);
    // A raw Ed25519 public key is 32 bytes. The length passed below is the room available on entry
    // and the bytes written on return.
    std::string raw(32, '\0');
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &length);
    // The raw bytes are already copied into the string, so both OpenSSL objects can be released
    // before returning.
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(context);
    return raw;
}

// GoogleTest builds a new fixture for each test, so tests share neither folder nor key. Bundles
// within one test share both, and need different names to stay apart.
class Builders : public ::testing::Test {
protected:
    TempDir dir;
    // Kept as base64 because it goes into Info.plist as a string value.
    std::string publicKey = base64Encode(freshPublicKey());

    // Writes a bundle that names both a feed and a public key, which is what makes a Sparkle
    // application count as keyed here. The executable takes the bundle's name.
    std::filesystem::path keyedBundle(const std::string& name, const char* feed = "https://feeds.test/appcast.xml") {
        return BundleBuilder(dir.path()).name(name).executable(name, {"arm64"}).extra("SUFeedURL", feed)
            .extra("SUPublicEDKey", publicKey.c_str()).write();
    }
};

TEST_F(Builders, SparkleChecks) {
    const SparkleTypedPlanBuilder builder;
    const auto keyed = installationOf(keyedBundle("Keyed"));
    // The download is what calls for a signature: a keyed application whose answer has no download
    // still gets a candidate, as the vendor updater test shows.
    const std::string download = "https://downloads.test/App-2.0.zip";

    // A keyed application whose answer carries no signature.
    auto missing = builder.makeCandidate(answer(keyed, "sparkle", {{"downloadURL", download}}), keyed, 1.0, {});
    // Stops the test here if a candidate came back, since error() may only be read from a result
    // that holds no value.
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(errorOf<SparkleSignatureValidationError>(missing.error()),
              SparkleSignatureValidationError::missingSignatureMetadata);

    // An http feed in the answer is refused even though the installed feed is https.
    auto insecure = builder.makeCandidate(
        answer(keyed, "sparkle", {{"feedURL", "http://feeds.test/appcast.xml"}, {"downloadURL", download}}), keyed,
        1.0, {});
    ASSERT_FALSE(insecure.has_value());
    // This answer lacks a signature too, so the expected kind also shows that the feed's scheme is
    // reported ahead of the missing signature.
    EXPECT_EQ(errorOf<SparkleTypedPlanError>(insecure.error()).kind, SparkleTypedPlanError::Kind::insecureMetadataOrigin);

    // Opening checks come first.
    for (const char* provider : {" sparkle", "Sparkle", "github"}) {
        // Provider names are compared exactly: neither the leading space nor the capital letter is
        // normalised away. The answer has no other fields, so the provider name must be what is
        // refused.
        auto wrong = builder.makeCandidate(answer(keyed, provider, {}), keyed, 1.0, {});
        ASSERT_FALSE(wrong.has_value());
        EXPECT_EQ(errorOf<SparkleTypedPlanError>(wrong.error()).kind, SparkleTypedPlanError::Kind::unexpectedProvider);
    }
    // The provider is right this time and only the application identifier differs, which isolates
    // the identifier check.
    UpdateInfo stranger = answer(keyed, "sparkle", {});
    stranger.appId = Uuid::random();
    EXPECT_EQ(errorOf<SparkleTypedPlanError>(builder.makeCandidate(stranger, keyed, 1.0, {}).error()).kind,
              SparkleTypedPlanError::Kind::appIdentifierMismatch);
}

TEST_F(Builders, SparkleKeyedReleaseWithoutDownloadAsksForTheVendorUpdater) {
    const SparkleTypedPlanBuilder builder;
    const auto bundle = keyedBundle("Vendor");
    // The installation is recorded through a link, so the path in the plan can be told apart from
    // the path that was given.
    std::filesystem::create_directory_symlink(bundle, dir.path() / "Alias.app");
    const auto app = installationOf(dir.path() / "Alias.app");
    const auto candidate = builder.makeCandidate(answer(app, "sparkle", {}), app, 1.0, {});
    ASSERT_TRUE(candidate.has_value());
    // Without a downloadURL there is nothing to fetch, so the candidate is valid but carries no
    // artifact, and the plan becomes an action for the user.
    EXPECT_TRUE(candidate->artifacts.empty());
    // The size is asserted before element 1 is read. That second entry records the Ed25519 key as
    // evidence even though no download was signed.
    ASSERT_EQ(candidate->sourceEvidence.authentication.size(), 2u);
    EXPECT_EQ(candidate->sourceEvidence.authentication[1].kind, SourceAuthenticationEvidence::Kind::sparkleEd25519);

    const auto plan = builder.makeExecutionPlan(*candidate, app, {});
    ASSERT_TRUE(plan.has_value());
    // get_if gives null for another kind of plan, so the assertion below reports the mismatch
    // where std::get would throw.
    const auto* action = std::get_if<UserActionPlan>(&*plan);
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->code, "update.requiresUserAction.vendorUpdater");
    EXPECT_EQ(action->kind, UserActionPlanKind::vendorUpdater);
    EXPECT_EQ(action->actionTitle, "Open App");
    EXPECT_EQ(action->identity.installedFingerprint.canonicalPath,
              std::filesystem::canonical(bundle).string());  // the real path behind the link
}

TEST_F(Builders, SparkleUnkeyedDownloadIsPlannedByItsKind) {
    const SparkleTypedPlanBuilder builder;
    const auto bundle = BundleBuilder(dir.path()).name("Plain").executable("Plain", {"arm64"}).write();
    const auto app = installationOf(bundle);
    // The URL ends in .zip while the listed type is dmg. The two disagree on purpose, so the
    // strategy expected below shows which of them decides.
    UpdateArtifactCandidate listed = UpdateArtifactCandidate::fromURL(url("https://downloads.test/App.zip"));
    listed.containerType = ArtifactType::dmg;
    // Fields of an answer are strings, so the size is written as text and the candidate list is
    // encoded into one value.
    const auto info = answer(app, "sparkle",
                             {{"downloadURL", "https://downloads.test/App.zip"},
                              {"downloadSize", "1234"},
                              {"artifactCandidates", *UpdateArtifactCandidate::encodeList({listed})}});
    const auto candidate = builder.makeCandidate(info, app, 1.0, {});
    ASSERT_TRUE(candidate.has_value());
    // The listed candidate and downloadURL name the same address, and they yield one artifact
    // rather than two.
    ASSERT_EQ(candidate->artifacts.size(), 1u);
    // The identifier is derived from the URL alone, so the same address gives the same identifier
    // each time.
    EXPECT_EQ(candidate->artifacts[0].identifier,
              "sparkle-" + TypedPlanBuilderRules::sha256HexDigest("https://downloads.test/App.zip"));
    EXPECT_EQ(candidate->artifacts[0].expectedByteCount, 1234);
    // Neither the answer nor the bundle names a feed here, so the download address serves as the
    // origin of the metadata.
    EXPECT_EQ(candidate->sourceEvidence.metadataOrigin->absoluteString(), "https://downloads.test/App.zip");
    const auto plan = builder.makeExecutionPlan(*candidate, app, {});
    ASSERT_TRUE(plan.has_value());
    // The listed container type wins over the file extension. This plan also succeeds on the
    // untouched bundle, so the refusal below can only come from the new modification time.
    EXPECT_EQ(std::get<ArtifactExecutionPlan>(*plan).installStrategy, InstallStrategy::mountDmgCopy);

    // The executable touched between the two calls: the plan is refused.
    std::filesystem::last_write_time(bundle / "Contents/MacOS/Plain",
                                     std::filesystem::last_write_time(bundle / "Contents/MacOS/Plain") +
                                         std::chrono::seconds(5));
    // Candidate and record are the ones that worked above. A shift of five seconds survives even
    // on a file system that stores whole seconds.
    EXPECT_EQ(errorOf<SparkleTypedPlanError>(builder.makeExecutionPlan(*candidate, app, {}).error()).kind,
              SparkleTypedPlanError::Kind::installedStateChanged);
}

TEST_F(Builders, AppStoreReceiptAndProductIdentifier) {
    const AppStoreTypedPlanBuilder builder;
    const auto bundle = BundleBuilder(dir.path()).name("Store").executable("Store", {"arm64"}).write();
    std::filesystem::create_directories(bundle / "Contents/_MASReceipt");
    // The temporary stream closes at the end of the statement, so the receipt is complete on disk
    // before anything reads it.
    std::ofstream(bundle / "Contents/_MASReceipt/receipt") << "receipt one";
    const auto app = installationOf(bundle);

    // One identifier to validate. No text means that the field is absent, which is a different
    // error from an empty text; no error means that the text must be accepted.
    struct Row {
        std::optional<std::string> text;
        std::optional<AppStoreTypedPlanError> error;
    };
    // An identifier is plain decimal digits without surrounding space or leading zero, above zero
    // and within 64 bits. The limit is tested on both sides: 18446744073709551615 is 2^64 - 1 and
    // passes, and one more is refused.
    const std::vector<Row> rows{
        {std::nullopt, AppStoreTypedPlanError::missingProductIdentifier},
        {"", AppStoreTypedPlanError::invalidProductIdentifier},
        {" 497", AppStoreTypedPlanError::invalidProductIdentifier},
        {"497\n", AppStoreTypedPlanError::invalidProductIdentifier},
        {"0497", AppStoreTypedPlanError::invalidProductIdentifier},
        {"0", AppStoreTypedPlanError::invalidProductIdentifier},
        {"49a", AppStoreTypedPlanError::invalidProductIdentifier},
        {"123456789012345678901", AppStoreTypedPlanError::invalidProductIdentifier},
        {"18446744073709551616", AppStoreTypedPlanError::invalidProductIdentifier},
        {"18446744073709551615", std::nullopt},
        {"497", std::nullopt},
    };
    for (const Row& row : rows) {
        const auto result = AppStoreTypedPlanBuilder::validatedProductIdentifier(row.text);
        // The row without text carries an error, so the other branch can read the text without
        // checking it.
        if (row.error) EXPECT_EQ(result.error(), *row.error) << row.text.value_or("<none>");
        else EXPECT_TRUE(result.has_value()) << *row.text;
    }

    const auto candidate = builder.makeCandidate(answer(app, "appStore", {{"appStoreID", "497"}}), app, 1.0, {});
    ASSERT_TRUE(candidate.has_value());
    // The revision joins the product identifier with a hash of the receipt's bytes, which ties the
    // candidate to the receipt present when it was made.
    EXPECT_EQ(candidate->metadataRevision,
              "app-store:497:receipt:" + TypedPlanBuilderRules::sha256HexDigest("receipt one"));
    EXPECT_TRUE(candidate->artifacts.empty());
    const auto plan = builder.makeExecutionPlan(*candidate, app, {});
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(std::get<AppStoreExecutionPlan>(*plan).productIdentifier, 497u);

    // A receipt replaced between candidate and plan.
    std::ofstream(bundle / "Contents/_MASReceipt/receipt") << "receipt two";
    // Both receipts are eleven bytes long, so a comparison of sizes would miss the swap; the hash
    // in the revision does not.
    EXPECT_EQ(errorOf<AppStoreTypedPlanError>(builder.makeExecutionPlan(*candidate, app, {}).error()),
              AppStoreTypedPlanError::sourceEvidenceMismatch);

    // Homebrew's adoption is refused before the product identifier is read.
    const auto adopted = installationOf(bundle, "1.0", "1", HomebrewStatus::adopted("store"));
    // The answer has no appStoreID, which alone would give missingProductIdentifier. Getting the
    // ownership error instead proves the order of the checks.
    EXPECT_EQ(errorOf<AppStoreTypedPlanError>(builder.makeCandidate(answer(adopted, "appStore", {}), adopted, 1, {}).error()),
              AppStoreTypedPlanError::homebrewOwnsInstallation);
}

TEST_F(Builders, SharedInstalledStateRules) {
    using namespace TypedPlanBuilderRules;
    // The version ends in a space, while the record below says "1.0". They are expected to match,
    // so that trailing space does not count as a change.
    const auto bundle = BundleBuilder(dir.path()).name("State").version("1.0 ").build("7").write();
    const NoCodeDirectoryHashReader reader;
    EXPECT_TRUE(verifyInstalledStateUnchanged(installationOf(bundle, "1.0", "7"), reader).has_value());
    // A record without a build does not match a bundle that has build 7: an absent value is a
    // difference, not a wildcard.
    EXPECT_FALSE(verifyInstalledStateUnchanged(installationOf(bundle, "1.0", std::nullopt), reader).has_value());
    // A bundle that is gone is a change, not a match with its own record.
    EXPECT_FALSE(verifyInstalledStateUnchanged(installationOf(dir.path() / "Gone.app"), reader).has_value());

    EXPECT_TRUE(containsControlCharacter("a\tb"));
    // U+200B is a zero-width space, which Unicode classes as a format character. It is caught too
    // because it would be invisible in displayed text.
    EXPECT_TRUE(containsControlCharacter("a\u200Bb"));
    EXPECT_FALSE(containsControlCharacter("v1.2.3"));
    EXPECT_EQ(installStrategyFor(ArtifactType::app), InstallStrategy::replaceApp);
    // A tar archive has no install strategy, so callers must handle an empty result.
    EXPECT_EQ(installStrategyFor(ArtifactType::tar), std::nullopt);
}

// Gives each builder an answer it accepts, runs both steps and compares the folder before and
// after. Every bundle and receipt has to be written before the first digest is taken, or the setup
// itself would show up as a change.
TEST_F(Builders, BuildersWriteNothing) {
    const auto keyed = installationOf(keyedBundle("Quiet"));
    const auto store = BundleBuilder(dir.path()).name("Shop").write();
    std::filesystem::create_directories(store / "Contents/_MASReceipt");
    std::ofstream(store / "Contents/_MASReceipt/receipt") << "r";
    const auto shop = installationOf(store);
    const auto omaha = installationOf(BundleBuilder(dir.path()).name("Omaha").extra("KSProductID", "p")
                                          .extra("KSUpdateURL", "https://omaha.test/u").write());
    const auto brewed = installationOf(BundleBuilder(dir.path()).name("Brewed").write(), "1.0", "1",
                                       HomebrewStatus::adopted("brewed"));
    const auto plain = installationOf(BundleBuilder(dir.path()).name("Plain").write());
    const CustomAppRule rule{"com.example.fixture", "https://rules.test/r.json", std::nullopt, std::nullopt,
                             std::nullopt};

    // One builder with its input. The builder is held by reference, so the builder objects below
    // must outlive the list; the remaining fields are held by value.
    struct Run {
        const TypedPlanBuilding& builder;
        AppInstallation app;
        UpdateInfo info;
        TypedPlanInputs inputs;
    };
    const SparkleTypedPlanBuilder sparkle;
    const AppStoreTypedPlanBuilder appStore;
    const CustomRuleTypedPlanBuilder custom;
    const GitHubTypedPlanBuilder github;
    const GoogleUpdateTypedPlanBuilder google;
    const UnknownTypedPlanBuilder unknown;
    const HomebrewTypedPlanBuilder homebrew;
    // The endpoint identifier is computed by the provider's own function from the same URL as the
    // bundle's KSUpdateURL, so answer and bundle agree.
    UpdateInfo omahaAnswer = answer(omaha, "googleUpdate",
                                    {{"googleUpdateProductID", "p"},
                                     {"googleUpdateEndpointIdentifier",
                                      GoogleUpdateProvider::endpointIdentifier(url("https://omaha.test/u"))}});
    // Here the download address goes into the answer's own field rather than into the map of text
    // values.
    omahaAnswer.downloadURL = url("https://dl.test/Omaha.dmg");
    const std::vector<Run> runs{
        {sparkle, keyed, answer(keyed, "sparkle", {}), {}},
        {appStore, shop, answer(shop, "appStore", {{"appStoreID", "497"}}), {}},
        {custom, plain, answer(plain, "custom", {{"downloadURL", "https://dl.test/P.zip"}}), {.rule = rule}},
        {github, plain,
         answer(plain, "github",
                {{"githubOwner", "o"},
                 {"githubRepository", "r"},
                 {"githubReleaseTag", "v1"},
                 {"downloadURL", "https://github.com/o/r/releases/download/v1/P.zip"}}),
         {}},
        {google, omaha, omahaAnswer, {}},
        {unknown, plain, answer(plain, "unknownFallback", {{"unknownDiscoveredProvider", "sparkle"}}), {}},
        {homebrew, brewed, answer(brewed, "homebrew", {{"token", "brewed"}}), {.hasAppStoreReceipt = true}},
    };

    const std::string before = treeDigest(dir.path());
    for (const Run& run : runs) {
        const auto candidate = run.builder.makeCandidate(run.info, run.app, 1, run.inputs);
        // A builder that refused its input early would leave the folder untouched and prove
        // nothing, so a candidate is required. The plan's result is ignored, because only writes
        // matter here.
        ASSERT_TRUE(candidate.has_value()) << run.info.providerIdentifier;
        (void)run.builder.makeExecutionPlan(*candidate, run.app, run.inputs);
    }
    EXPECT_EQ(treeDigest(dir.path()), before);
}

TEST(TypedPlanHostTable, HostsComeFromTheEndpointTable) {
    EndpointsConfig endpoints;
    // Only the host is taken from each address; the path and the {id} placeholder play no part in
    // the result.
    endpoints.appStore.appPageUrl = "https://apps.store.test/app/id{id}";
    endpoints.appStore.lookupApi = "https://lookup.store.test/lookup";
    endpoints.homebrew.caskApi = "https://casks.test/api/cask.json";
    const TypedPlanHosts hosts = typedPlanHosts(endpoints);
    // The order is part of the comparison: the host of the application page comes before that of
    // the lookup service.
    EXPECT_EQ(hosts.storefrontHosts, (std::vector<std::string>{"apps.store.test", "lookup.store.test"}));
    EXPECT_EQ(hosts.caskCatalogueHost, "casks.test");
    // With no planHosts set, this host keeps the default of TypedPlanHosts.
    EXPECT_EQ(hosts.gitHubWebHost, TypedPlanHosts{}.gitHubWebHost);

    // Each host here can be overridden on its own. "Code.TEST" is lowered to "code.test", and the
    // missing third value leaves that host at its default.
    endpoints.planHosts = PlanHostEndpoints{"Code.TEST", "feeds.test", std::nullopt};
    const TypedPlanHosts planned = typedPlanHosts(endpoints);
    EXPECT_EQ(planned.gitHubWebHost, "code.test");
    EXPECT_EQ(planned.curatedFeedHost, "feeds.test");
    EXPECT_EQ(planned.maintenanceFeedHost, TypedPlanHosts{}.maintenanceFeedHost);
}

TEST(TypedPlanHostTable, ShippedTableNamesTheProductionHosts) {
    ConfigManager manager;
    ASSERT_TRUE(manager.load().has_value());
    const auto endpoints = manager.endpoints();
    ASSERT_TRUE(endpoints.has_value());
    // The loaded configuration and the defaults in TypedPlanHosts must name the same hosts, so a
    // change to one needs the same change in the other.
    EXPECT_EQ(typedPlanHosts(*endpoints), TypedPlanHosts{});
}

}  // namespace
}  // namespace tandrel
