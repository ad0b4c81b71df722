/*
 * Drives the Google Update source from bundle metadata to the finished answer. A test writes a
 * bundle with Keystone keys, routes a canned Omaha answer on a local server, and then asks the
 * provider for an update. A check ends in one of three ways: an UpdateInfo, an empty optional for
 * no answer, or an error, and the tests pin which input leads to which. The fixture keeps the
 * server, the recorded catalogue tokens and the plan builder, so a test can also look at what the
 * provider sent and asked for.
 */
#include "sources/GoogleUpdateProvider.h"

#include <gtest/gtest.h>

#include <mutex>

#include "support/BundleBuilder.h"
#include "support/LocalHttpServer.h"
#include "support/LogRecorder.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::BundleBuilder;
using test::CannedResponse;
using test::LocalHttpServer;
using test::LogRecorder;
using test::TempDir;

// The host must be the one the fixture's server is set up for, and the path the one that answer()
// routes. If either changes alone, the canned answers are no longer reached.
constexpr const char* kUpdateURL = "https://update.example.com/service/update2";
// 64 hexadecimal digits, the length of a SHA-256 value. No package is fetched in these tests, so
// the text only has to travel unchanged from the answer into the payload.
constexpr const char* kDigest = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Refuses both calls, each with a different error kind, so a test can tell which of the two the
// provider forwarded.
class FakePlanBuilder final : public GoogleUpdateTypedPlanBuilding {
public:
    // Mutable because the interface declares makeCandidate const, yet the call has to be recorded.
    mutable std::vector<std::pair<UpdateInfo, double>> candidateCalls;
    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo& info,
                                                                                      const AppInstallation&,
                                                                                      double checkedAt, const TypedPlanInputs&) const override {
        candidateCalls.emplace_back(info, checkedAt);
        return std::unexpected(GoogleUpdateTypedPlanError{GoogleUpdateTypedPlanError::Kind::invalidPackageHash});
    }
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate&,
                                                                         const AppInstallation&,
                                                                         const TypedPlanInputs&) const override {
        return std::unexpected(GoogleUpdateTypedPlanError{GoogleUpdateTypedPlanError::Kind::installedStateChanged});
    }
};

// An Omaha answer whose updatecheck element carries the given attributes and content.
std::string omahaAnswer(const std::string& updatecheckAttributes, const std::string& content = "") {
    // Both arguments are pasted in as they are, without escaping. An empty attribute text
    // therefore gives an updatecheck element with no status at all, which StatusDecidesTheAnswer
    // needs.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<response protocol=\"3.0\" server=\"prod\">\n"
           "  <daystart elapsed_seconds=\"3600\"/>\n  <app appid=\"com.example.App\" status=\"ok\">\n"
           "    <updatecheck " +
           updatecheckAttributes + ">" + content + "</updatecheck>\n  </app>\n</response>\n";
}

// Builds an answer with exactly one codebase and one package. The package attributes are raw text,
// so a caller can leave out the name, size or digest to see how the provider copes without them.
std::string okAnswer(const std::string& version, const std::string& codebase, const std::string& packageAttributes) {
    return omahaAnswer("status=\"ok\"", "<urls><url codebase=\"" + codebase + "\"/></urls><manifest version=\"" +
                                            version + "\"><packages><package " + packageAttributes +
                                            "/></packages></manifest>");
}

class GoogleUpdateProviderTest : public ::testing::Test {
protected:
    GoogleUpdateProviderTest() {
        // These values come back in the request body: 14, 5, 0 is written as version="14.5.0" and
        // the host architecture as arch="arm64".
        ArchitectureContext context;
        context.hostArch = CPUArchitecture::arm64;
        context.osVersion = {14, 5, 0};
        // The members are already constructed when this body runs, so the server can hand out its
        // client settings and the plan builder can be shared with the tests.
        GoogleUpdateProviderDependencies dependencies{
            .httpClient = HttpClient(server.clientConfig()),
            .homepageForToken =
                [this](std::string_view token) -> std::optional<Url> {
                // Guards askedTokens together with tokens(), so a lookup made on another thread
                // cannot race with a test reading the list.
                std::lock_guard lock(mutex);
                // Recorded before the lookup, so tokens without a homepage are seen by the tests
                // as well.
                askedTokens.emplace_back(token);
                // The one token with a homepage of its own. For the rest the empty result makes
                // the provider fall back to vendorHomePage.
                if (token == "google-chrome") return Url::parse("https://www.google.com/chrome/");
                return std::nullopt;
            },
            .planBuilder = planBuilder,
        };
        provider = std::make_shared<GoogleUpdateProvider>(
            GoogleUpdateProviderArguments{ProviderIdentity::googleUpdate(), context}, std::move(dependencies));
    }

    // Writes the bundle to disk and returns a record that points at it. The version is set on the
    // record and is what an answer gets compared with. A provider identifier marks the application
    // as already assigned to a source, which canHandle looks at before the bundle.
    AppInstallation install(BundleBuilder builder, const std::string& version = "1.0",
                            std::optional<std::string> providerIdentifier = std::nullopt) {
        const auto bundle = builder.write();
        return test::makeInstallation(version, std::nullopt, "com.example.App", bundle, std::move(providerIdentifier));
    }
    // Sets the two Info.plist keys the provider reads. Either key is enough for canHandle, but a
    // request is sent only when both are usable, as MissingOrMalformedMetadataIsNoAnswer shows.
    BundleBuilder keystone(const std::string& productID = "com.example.App",
                           const std::string& updateURL = kUpdateURL) {
        return BundleBuilder(dir.path()).name("App").extra("KSProductID", productID).extra("KSUpdateURL", updateURL);
    }
    // Loops call this once per row and rely on the newest answer replacing the one routed before.
    void answer(CannedResponse response) { server.route("POST", "/service/update2", std::move(response)); }
    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    std::vector<std::string> tokens() {
        std::lock_guard lock(mutex);
        return askedTokens;
    }

    TempDir dir;
    // Declared before the provider and so destroyed after it, which keeps the server alive as long
    // as the client that the provider holds.
    LocalHttpServer server{LocalHttpServer::Options{{"update.example.com"}}};
    std::shared_ptr<FakePlanBuilder> planBuilder = std::make_shared<FakePlanBuilder>();
    std::shared_ptr<GoogleUpdateProvider> provider;
    std::mutex mutex;
    std::vector<std::string> askedTokens;
};

TEST_F(GoogleUpdateProviderTest, RequestBodyIsTheOmahaDocumentAndOkAnswerGivesDownload) {
    answer(CannedResponse::text(okAnswer("2.0", "https://dl.example/pkgs/",
                                         std::string("name=\"app.dmg\" size=\"12345\" hash_sha256=\"") + kDigest + "\""))
               .withContentType("text/xml"));
    // Has to exist before the check, because the messages written during the check are compared at
    // the end.
    LogRecorder log;
    const auto app = install(keystone());
    const auto result = provider->checkForUpdate(app, {});
    // The outer level says that the check did not fail, the inner one that there is an answer.
    // Both are asserted, since the double dereference below is undefined if either is empty.
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_TRUE(requests[0].overTls);
    EXPECT_EQ(requests[0].header("Content-Type"), "text/xml");
    // Compared as a whole, so the order of attributes, the indentation and the missing line break
    // after the closing tag are all fixed by this test.
    EXPECT_EQ(requests[0].body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<request protocol=\"3.0\" updater=\"Tandrel\" ismachine=\"0\">\n"
              "  <os platform=\"mac\" version=\"14.5.0\" arch=\"arm64\"/>\n"
              "  <app appid=\"com.example.App\" version=\"1.0\" installsource=\"ondemandcheck\">\n"
              "    <updatecheck/>\n"
              "  </app>\n"
              "</request>");

    const UpdateInfo& info = **result;
    EXPECT_EQ(info.appId, app.id);
    EXPECT_EQ(info.providerIdentifier, "googleUpdate");
    EXPECT_EQ(info.latestVersion, "2.0");
    EXPECT_FALSE(info.isPreRelease);
    ASSERT_TRUE(info.downloadURL.has_value());
    EXPECT_EQ(info.downloadURL->absoluteString(), "https://dl.example/pkgs/app.dmg");
    EXPECT_EQ(info.homepageURL->absoluteString(), GoogleUpdateProvider::vendorHomePage);
    // The whole map is compared, so an additional key fails the test too. There is no websiteURL
    // here, because that key stands in for a missing download. The size stays text, as the server
    // wrote it.
    const std::map<std::string, std::string> payload = {
        {"googleUpdateProductID", "com.example.App"},
        {"googleUpdateEndpointIdentifier",
         "omaha-endpoint-b78fbc531b9986b3720a9b77bf7960ebf370465e15f1a04000ee7fbbf79f1c83"},
        {"omahaPackageName", "app.dmg"},
        {"omahaPackageSHA256", kDigest},
        {"omahaPackageSize", "12345"},
        {"downloadURL", "https://dl.example/pkgs/app.dmg"},
    };
    EXPECT_EQ(info.actionPayload, payload);
    // A product without a mapping to a cask is looked up under its own product ID.
    EXPECT_EQ(tokens(), std::vector<std::string>{"com.example.App"});
    EXPECT_EQ(log.messages("GoogleUpdateProvider"), std::vector<std::string>{"Found Keystone metadata for product com.example.App"});
}

// Pins the exact identifier: a fixed prefix and 64 hexadecimal digits. A change in how it is
// derived would show here, as it would in the payload of the full check.
TEST(GoogleUpdateEndpointTest, IdentifierIsDigestOfTheAddressAsWritten) {
    EXPECT_EQ(GoogleUpdateProvider::endpointIdentifier(*Url::parse("HTTPS://a.example/")),
              "omaha-endpoint-c96460dfcbed0c6c2bb65aae18fdb88a4389af1f0b35521998f92ac81face5c8");
}

TEST_F(GoogleUpdateProviderTest, HostileMetadataIsEscapedInTheRequest) {
    // Left unescaped, the quote in this product ID would end the attribute and the rest would open
    // a second app element.
    const std::string body =
        GoogleUpdateProvider::requestBody("a\"/><app appid=\"evil&x", "1<2>'3", {15, 0, 1}, CPUArchitecture::x86_64);
    EXPECT_NE(body.find("<os platform=\"mac\" version=\"15.0.1\" arch=\"x86_64\"/>"), std::string::npos);
    // Between them the two values contain the five characters that XML reserves, and each appears
    // here as its entity.
    EXPECT_NE(body.find("<app appid=\"a&quot;/&gt;&lt;app appid=&quot;evil&amp;x\" version=\"1&lt;2&gt;&apos;3\""),
              std::string::npos);

    // The document stays one request with one app whose attributes are the original texts.
    struct Reader : XmlEventHandler {
        std::vector<std::pair<std::string, std::string>> apps;
        // Collects the ID and version of each app element. The parser hands over decoded values,
        // so they can be compared directly with the texts given to requestBody.
        void startElement(std::string_view local, std::string_view, std::string_view,
                          const std::vector<XmlAttribute>& attributes) override {
            if (local == "app")
                apps.emplace_back(findAttribute(attributes, "appid")->value, findAttribute(attributes, "version")->value);
        }
    } reader;
    ASSERT_TRUE(parseXml(body, reader));
    // Exactly one pair is expected. A second app element would make the list longer, and an
    // escaping mistake would change the texts.
    EXPECT_EQ(reader.apps, (std::vector<std::pair<std::string, std::string>>{{"a\"/><app appid=\"evil&x", "1<2>'3"}}));
}

TEST_F(GoogleUpdateProviderTest, UpdateAddressMustBeStrictHttps) {
    // One row for each reason to refuse: plain http, a user name, a user name with password, and a
    // fragment.
    for (const std::string url : {"http://update.example.com/service/update2",
                                  "https://user@update.example.com/service/update2",
                                  "https://user:pw@update.example.com/service/update2",
                                  "https://update.example.com/service/update2#top"}) {
        const auto result = provider->checkForUpdate(install(keystone("com.example.App", url)), {});
        ASSERT_FALSE(result.has_value()) << url;
        EXPECT_EQ(providerErrorDescription(result.error()),
                  "Update check failed: Google Update metadata must use HTTPS without URL user info or fragments")
            << url;
    }
    // The address is judged before anything is sent, so four refused checks leave the server
    // without a request.
    EXPECT_TRUE(server.requests().empty());

    answer(CannedResponse::text(omahaAnswer("status=\"noupdate\"")));
    // The scheme is accepted in capitals, so the https rule ignores letter case, and the check
    // goes on to send its request.
    const auto capitals = provider->checkForUpdate(install(keystone("com.example.App", "HTTPS://update.example.com/service/update2")), {});
    ASSERT_TRUE(capitals.has_value());
    EXPECT_TRUE(capitals->has_value());
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(GoogleUpdateProviderTest, MissingOrMalformedMetadataIsNoAnswer) {
    struct Row {
        const char* label;
        BundleBuilder bundle;
        bool handles;
    };
    // canHandle asks only whether one of the keys is present, even if its value is the number 7 or
    // no proper URL. The check is stricter and needs both in usable form. Each row has a directory
    // of its own, so no bundle can affect another.
    const Row rows[] = {
        {"product only", BundleBuilder(dir / "a").extra("KSProductID", "com.example.App"), true},
        {"update URL only", BundleBuilder(dir / "b").extra("KSUpdateURL", kUpdateURL), true},
        {"neither", BundleBuilder(dir / "c"), false},
        {"product not text", BundleBuilder(dir / "d").extra("KSProductID", 7).extra("KSUpdateURL", kUpdateURL), true},
        {"URL not a URL", BundleBuilder(dir / "e").extra("KSProductID", "x").extra("KSUpdateURL", "update2"), true},
        {"malformed plist", BundleBuilder(dir / "f").rawInfoPlist("<plist><dict><key>KSProductID"), false},
        {"no plist", BundleBuilder(dir / "g").noInfoPlist(), false},
    };
    for (const auto& row : rows) {
        const auto app = install(row.bundle);
        EXPECT_EQ(provider->canHandle(app), row.handles) << row.label;
        const auto result = provider->checkForUpdate(app, {});
        // Unusable metadata is no failure: the result holds an empty optional, unlike the error
        // for a plain http address.
        ASSERT_TRUE(result.has_value()) << row.label;
        EXPECT_FALSE(result->has_value()) << row.label;
    }
    EXPECT_TRUE(server.requests().empty());

    // An application assigned to the source is handled without reading its bundle.
    EXPECT_TRUE(provider->canHandle(install(BundleBuilder(dir / "h").noInfoPlist(), "1.0", "googleUpdate")));
    // An assignment to another source does not make this provider claim the application, and
    // without a plist there are no keys to find either.
    EXPECT_FALSE(provider->canHandle(install(BundleBuilder(dir / "i").noInfoPlist(), "1.0", "sparkle")));
}

TEST_F(GoogleUpdateProviderTest, UnusableResponsesAreNoAnswer) {
    LogRecorder log;
    const auto app = install(keystone());
    // The 500 row carries a well-formed Omaha body on purpose, so the HTTP status has to be what
    // rules it out.
    const std::pair<const char*, CannedResponse> rows[] = {
        {"204", CannedResponse::text("", 204)},
        {"500", CannedResponse::text(omahaAnswer("status=\"ok\""), 500)},
        {"not XML", CannedResponse::text("{\"status\":\"ok\"}")},
    };
    for (const auto& [label, response] : rows) {
        answer(response);
        const auto result = provider->checkForUpdate(app, {});
        ASSERT_TRUE(result.has_value()) << label;
        EXPECT_FALSE(result->has_value()) << label;
    }
    // Had one of these bodies been read as an Omaha answer, a line about an unexpected status
    // would follow. Only the metadata line is accepted, which shows that the provider stopped
    // earlier.
    for (const auto& message : log.messages("GoogleUpdateProvider"))
        EXPECT_EQ(message, "Found Keystone metadata for product com.example.App");
    EXPECT_TRUE(tokens().empty());
}

// Here the exchange itself does not complete, and that is reported as a networkError. A completed
// exchange with a useless response, such as a 500, gives no answer instead.
TEST_F(GoogleUpdateProviderTest, TransportFailuresFailTheCheck) {
    // A redirect to plain http is refused by the client.
    server.route("POST", "/service/update2", CannedResponse::redirect(302, "http://update.example.com/other"));
    const auto redirected = provider->checkForUpdate(install(keystone()), {});
    ASSERT_FALSE(redirected.has_value());
    // Asserted first because std::get throws when the variant holds another error type.
    ASSERT_TRUE(std::holds_alternative<UpdateProviderError>(redirected.error()));
    EXPECT_EQ(std::get<UpdateProviderError>(redirected.error()).kind, UpdateProviderError::Kind::networkError);

    // An answer larger than the cap is an error, not a truncated document.
    answer(CannedResponse::text(std::string(GoogleUpdateProvider::maxResponseBytes + 1, ' ')));
    const auto huge = provider->checkForUpdate(install(keystone()), {});
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(std::get<UpdateProviderError>(huge.error()).kind, UpdateProviderError::Kind::networkError);
}

TEST_F(GoogleUpdateProviderTest, StatusDecidesTheAnswer) {
    const auto app = install(keystone(), "3.1");

    answer(CannedResponse::text(omahaAnswer("status=\"noupdate\"")));
    {
        LogRecorder log;
        const auto result = provider->checkForUpdate(app, {});
        ASSERT_TRUE(result.has_value() && result->has_value());
        const UpdateInfo& info = **result;
        // With noupdate the server names no version, so the installed 3.1 is reported as the
        // latest. The empty payload leaves nothing to install.
        EXPECT_EQ(info.latestVersion, "3.1");
        EXPECT_TRUE(info.actionPayload.empty());
        EXPECT_FALSE(info.downloadURL || info.homepageURL || info.releaseNotes || info.publishedDate);
        EXPECT_FALSE(info.isPreRelease);
        EXPECT_EQ(info.providerIdentifier, "googleUpdate");
        // The metadata line is logged first, so the verdict is the last message.
        EXPECT_EQ(log.messages("GoogleUpdateProvider").back(), "Keystone: com.example.App is up to date");
    }

    // The second text is what the log shows as status: a missing attribute is written as nil,
    // while an empty one leaves nothing after the equals sign.
    const std::pair<std::string, std::string> unexpected[] = {
        {"", "nil"},                        // no status attribute
        {"status=\"\"", ""},                // empty status
        {"status=\"NoUpdate\"", "NoUpdate"},  // letter case matters
        {"status=\"error-unknownApplication\"", "error-unknownApplication"},
        {"status=\"ok\"", "ok"},            // ok without a manifest version
    };
    for (const auto& [attributes, shown] : unexpected) {
        answer(CannedResponse::text(omahaAnswer(attributes)));
        // A new recorder for each row, so that back() cannot return a message from the row before.
        LogRecorder log;
        const auto result = provider->checkForUpdate(app, {});
        ASSERT_TRUE(result.has_value()) << attributes;
        EXPECT_FALSE(result->has_value()) << attributes;
        EXPECT_EQ(log.messages("GoogleUpdateProvider").back(),
                  "Keystone: unexpected status for com.example.App (status=" + shown + ")");
    }
    EXPECT_TRUE(tokens().empty());  // the catalogue is asked only for an ok answer
}

TEST_F(GoogleUpdateProviderTest, DownloadOnlyForNewerVersionAndSafePackage) {
    struct Row {
        std::string label;
        std::string installed;
        std::string answer;
        std::optional<std::string> download;
    };
    const std::string sha = std::string("hash_sha256=\"") + kDigest + "\"";
    // The first two rows offer nothing newer than what is installed. In the others the version is
    // newer, and the address decides: a missing slash is added, a codebase without a package name
    // is itself the download, and a name or codebase that breaks the rules gives no download.
    const Row rows[] = {
        {"same version", "2.0", okAnswer("2.0", "https://dl.example/pkgs/", "name=\"app.dmg\""), std::nullopt},
        {"newer installed", "2.1", okAnswer("2.0", "https://dl.example/pkgs/", "name=\"app.dmg\""), std::nullopt},
        {"no trailing slash", "1.0", okAnswer("2.0", "https://dl.example/pkgs", "name=\"app.dmg\""),
         "https://dl.example/pkgs/app.dmg"},
        {"no package name", "1.0", okAnswer("2.0", "https://dl.example/pkgs/app.dmg", sha),
         "https://dl.example/pkgs/app.dmg"},
        {"inner space encoded", "1.0", okAnswer("2.0", "https://dl.example/", "name=\"My App.dmg\""),
         "https://dl.example/My%20App.dmg"},
        {"climbing name", "1.0", okAnswer("2.0", "https://dl.example/pkgs/", "name=\"../app.dmg\""), std::nullopt},
        {"slash in name", "1.0", okAnswer("2.0", "https://dl.example/pkgs/", "name=\"a/b\""), std::nullopt},
        {"leading space", "1.0", okAnswer("2.0", "https://dl.example/pkgs/", "name=\" app.dmg\""), std::nullopt},
        {"codebase with query", "1.0", okAnswer("2.0", "https://dl.example/pkgs/?sig=1", "name=\"app.dmg\""),
         std::nullopt},
        {"http codebase", "1.0", okAnswer("2.0", "http://dl.example/pkgs/", "name=\"app.dmg\""), std::nullopt},
    };
    for (const auto& row : rows) {
        answer(CannedResponse::text(row.answer));
        const auto result = provider->checkForUpdate(install(keystone(), row.installed), {});
        // Even a refused package is an answer. The version is still reported, only without a
        // download.
        ASSERT_TRUE(result.has_value() && result->has_value()) << row.label;
        const UpdateInfo& info = **result;
        EXPECT_EQ(info.latestVersion, "2.0") << row.label;
        // The payload carries either downloadURL or websiteURL, not both, so the user gets a page
        // to visit when there is nothing to fetch.
        if (row.download) {
            EXPECT_EQ(info.actionPayload.at("downloadURL"), *row.download) << row.label;
            EXPECT_EQ(info.downloadURL->absoluteString(), *row.download) << row.label;
            EXPECT_FALSE(info.actionPayload.contains("websiteURL")) << row.label;
        } else {
            EXPECT_FALSE(info.actionPayload.contains("downloadURL")) << row.label;
            EXPECT_FALSE(info.downloadURL.has_value()) << row.label;
            EXPECT_EQ(info.actionPayload.at("websiteURL"), GoogleUpdateProvider::vendorHomePage) << row.label;
        }
    }
}

TEST_F(GoogleUpdateProviderTest, PackageFactsAndPreRelease) {
    // Only a positive whole number counts as a size. Zero, -5 and 1e3 are dropped, and "+7" is
    // stored as "7", so the payload holds the parsed number and not the original text.
    const std::pair<std::string, std::optional<std::string>> sizes[] = {
        {"name=\"a.dmg\"", std::nullopt},
        {"name=\"a.dmg\" size=\"0\"", std::nullopt},
        {"name=\"a.dmg\" size=\"-5\"", std::nullopt},
        {"name=\"a.dmg\" size=\"1e3\"", std::nullopt},
        {"name=\"a.dmg\" size=\"+7\"", "7"},
    };
    for (const auto& [attributes, size] : sizes) {
        answer(CannedResponse::text(okAnswer("2.0-beta1", "https://dl.example/", attributes)));
        const auto result = provider->checkForUpdate(install(keystone()), {});
        ASSERT_TRUE(result.has_value() && result->has_value()) << attributes;
        const auto& payload = (*result)->actionPayload;
        EXPECT_EQ(payload.contains("omahaPackageSize") ? std::optional(payload.at("omahaPackageSize")) : std::nullopt,
                  size)
            << attributes;
        EXPECT_EQ(payload.at("omahaPackageName"), "a.dmg");
        // A package without a digest leaves the key out altogether, so a reader must test for it
        // before use.
        EXPECT_FALSE(payload.contains("omahaPackageSHA256"));
        // Follows from the version text 2.0-beta1, as the answer has no other sign of a
        // pre-release.
        EXPECT_TRUE((*result)->isPreRelease);
    }
}

TEST_F(GoogleUpdateProviderTest, BrowserProductAsksCatalogueForItsCask) {
    answer(CannedResponse::text(okAnswer("130.0", "https://dl.example/", "name=\"chrome.dmg\"")));
    // The installed version equals the offered 130.0, so there is no download and the payload
    // needs a websiteURL. This shows that the catalogue's homepage is used for that link as well,
    // in place of vendorHomePage.
    const auto result = provider->checkForUpdate(install(keystone("com.google.Chrome"), "130.0"), {});
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_EQ(tokens(), std::vector<std::string>{"google-chrome"});
    EXPECT_EQ((*result)->homepageURL->absoluteString(), "https://www.google.com/chrome/");
    EXPECT_EQ((*result)->actionPayload.at("websiteURL"), "https://www.google.com/chrome/");
}

TEST_F(GoogleUpdateProviderTest, PlanBuilderAnswersPassThrough) {
    UpdateInfo info;
    info.providerIdentifier = "googleUpdate";
    info.latestVersion = "2.0";
    // The time is an arbitrary value that must reach the builder unchanged, along with the info.
    const auto candidate = provider->makeCandidate(info, test::makeInstallation("1.0"), 1234.5);
    ASSERT_FALSE(candidate.has_value());
    // The fake's own error has to come back as it was, not turned into another one.
    EXPECT_EQ(candidate.error(),
              TypedPlanError(GoogleUpdateTypedPlanError{GoogleUpdateTypedPlanError::Kind::invalidPackageHash}));
    ASSERT_EQ(planBuilder->candidateCalls.size(), 1u);
    EXPECT_EQ(planBuilder->candidateCalls[0].first, info);
    EXPECT_EQ(planBuilder->candidateCalls[0].second, 1234.5);
}

TEST(GoogleUpdatePackageNameTest, SafeNames) {
    // A name must be a single path component without surrounding white space. Both kinds of slash,
    // the two dot names and a trailing line break are refused, while a space inside is fine. The
    // length limit lies at 255 characters.
    const std::pair<std::string, bool> rows[] = {
        {"app.dmg", true},   {"My App.dmg", true}, {"", false},     {".", false},
        {"..", false},       {"a/b", false},       {"a\\b", false}, {" app.dmg", false},
        {"app.dmg\n", false}, {std::string(255, 'a'), true}, {std::string(256, 'a'), false},
    };
    for (const auto& [name, safe] : rows) EXPECT_EQ(isSafeOmahaPackageName(name), safe) << name;
}

}  // namespace
}  // namespace tandrel
