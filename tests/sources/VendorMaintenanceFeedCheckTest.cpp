/*
 * Tests the check that reads a vendor's XML feed to find the newest maintenance release of the
 * installed edition. Small builders assemble feed text, which either goes straight to the parser
 * or is served by a local HTTP server under the real host name. The parser tests separate three
 * outcomes: a version, no information for the edition, and a refused feed. The server tests then
 * follow a whole check, including the variant that turns a failure into an "unavailable" update
 * plus one logged warning.
 */
#include "sources/VendorMaintenanceFeedCheck.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/LocalHttpServer.h"
#include "support/LogRecorder.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

using test::CannedResponse;
using test::LocalHttpServer;
using Payload = std::map<std::string, std::string>;

// The name appears only in the bundle path, and the edition is read from there, not from the
// version: a case below drops "2023.3" from the name, leaves version 2023.3.2 in place and is
// refused.
AppInstallation edition(const std::string& name = "Tableau Desktop 2023.3", const std::string& version = "2023.3.2") {
    return test::makeInstallation(version, std::nullopt, std::string(kEditionProductBundleIdentifier),
                                  "/Applications/" + name + ".app");
}

// Builds one version element with an installer child for each type. The text is inserted without
// XML escaping, so arguments must not contain quotes, angle brackets or ampersands.
std::string release(const std::string& name, const std::string& version,
                    std::vector<std::string> installerTypes = {"desktopMac"}) {
    std::string out = "<version name=\"" + name + "\" releaseNotesVersion=\"" + version + "\">";
    for (const auto& type : installerTypes) out += "<installer type=\"" + type + "\" name=\"x\"/>";
    return out + "</version>";
}

// Opening and closing tags are separate parameters so that a test can change the namespace, the
// prefix or the element name, or make the two disagree. The XML declaration comes first, ahead of
// whatever root is given.
std::string feed(const std::string& releases, const std::string& root = "<versions xmlns=\"" +
                                                                        std::string(VendorMaintenanceFeedCheck::kFeedNamespaceURI) +
                                                                        "\">",
                 const std::string& close = "</versions>") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + root + releases + close;
}

std::string describe(const ProviderError& error) { return providerErrorDescription(error); }

TEST(VendorMaintenanceFeedCheck, PicksTheNewestMaintenanceReleaseOfTheOwnEdition) {
    struct Case {
        const char* label;
        std::string releases;
        std::optional<std::string> version;  // none: no maintenance information
    };
    // A release counts if its name equals the edition, its version is the edition plus exactly one
    // more number, and a direct installer child has a Mac type. Among those the highest number
    // wins: 12 beats 5, where comparing text would pick "2023.3.5". In the "starts alike" row one
    // entry has the right name but version 2023.30.1, the other the wrong name, so neither counts.
    const std::vector<Case> cases = {
        {"numeric order, not text order",
         release("2023.3", "2023.3.0") + release("2023.3", "2023.3.12") + release("2023.3", "2023.3.5"), "2023.3.12"},
        {"arm installer counts",
         release("2023.3", "2023.3.1") + release("2023.3", "2023.3.7", {"desktopWindows", "desktopMacArm"}),
         "2023.3.7"},
        {"older than installed is still the answer", release("2023.3", "2023.3.1"), "2023.3.1"},
        {"other installer types only", release("2023.3", "2023.3.9", {"desktopWindows"}), std::nullopt},
        {"four-part version", release("2023.3", "2023.3.5.1"), std::nullopt},
        {"edition that only starts alike", release("2023.3", "2023.30.1") + release("2023.30", "2023.30.1"),
         std::nullopt},
        {"another edition", release("2024.1", "2024.1.3"), std::nullopt},
        {"no installer", "<version name=\"2023.3\" releaseNotesVersion=\"2023.3.4\"/>", std::nullopt},
        {"installer without type", "<version name=\"2023.3\" releaseNotesVersion=\"2023.3.4\"><installer/></version>",
         std::nullopt},
        {"installer nested deeper",
         "<version name=\"2023.3\" releaseNotesVersion=\"2023.3.4\"><group><installer type=\"desktopMac\"/></group></version>",
         std::nullopt},
        {"prefixed version element is not read",
         "<v:version xmlns:v=\"urn:x\" name=\"2023.3\" releaseNotesVersion=\"2023.3.4\"><installer type=\"desktopMac\"/></v:version>",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The installed version 2023.3.2 is not a lower limit here: a feed offering only 2023.3.1
        // still yields 2023.3.1, and comparing the two is left to the caller.
        auto version = VendorMaintenanceFeedCheck::parseTableauMaintenanceFeed(feed(c.releases), edition());
        if (c.version) {
            ASSERT_TRUE(version) << describe(version.error());
            EXPECT_EQ(*version, *c.version);
        } else {
            ASSERT_FALSE(version);
            // The message names the edition taken from the installation, not one found in the
            // feed, so it is the same for each of the rejected rows.
            EXPECT_EQ(describe(version.error()), "Update check failed: No maintenance information for Tableau 2023.3.");
        }
    }
}

TEST(VendorMaintenanceFeedCheck, RefusesFeedsItCannotTrust) {
    const std::string good = release("2023.3", "2023.3.5");
    const std::string invalid = "Update check failed: Invalid Tableau maintenance feed.";
    const std::string unexpected = "Update check failed: Unexpected Tableau maintenance feed.";
    struct Case {
        const char* label;
        std::string bytes;
        AppInstallation installation;
        std::string error;  // "foreign" for an XML parse failure
    };
    // Rows marked invalid fail on size, missing edition, encoding or forbidden declarations; rows
    // marked unexpected parse as XML but have the wrong root. The doctype row puts its text before
    // the XML declaration, which a parser would reject as malformed, yet the result is "invalid",
    // so that check runs before parsing. The entity row hides the word in a comment, so the raw
    // text is searched. A prefixed root is refused even with the right namespace.
    const std::vector<Case> cases = {
        {"too large", feed(good) + std::string(VendorMaintenanceFeedCheck::kMaxFeedBytes, ' '), edition(), invalid},
        {"no edition", feed(good), edition("Tableau Desktop"), invalid},
        {"not UTF-8", feed(good + "<!-- \xff\xfe -->"), edition(), invalid},
        {"empty doctype", "<!DOCTYPE versions>" + feed(good), edition(), invalid},
        {"entity in lower case", feed(good) + "<!-- <!entity x 'y'> -->", edition(), invalid},
        {"wrong namespace", feed(good, "<versions xmlns=\"http://example.com/other\">"), edition(), unexpected},
        {"no namespace", feed(good, "<versions>"), edition(), unexpected},
        {"prefixed root",
         feed(good, "<t:versions xmlns:t=\"" + std::string(VendorMaintenanceFeedCheck::kFeedNamespaceURI) + "\">",
              "</t:versions>"),
         edition(), unexpected},
        {"other root", feed(good, "<releases xmlns=\"" + std::string(VendorMaintenanceFeedCheck::kFeedNamespaceURI) + "\">",
                            "</releases>"),
         edition(), unexpected},
        {"malformed", feed(good, "<versions xmlns=\"" + std::string(VendorMaintenanceFeedCheck::kFeedNamespaceURI) + "\">",
                           "</version>"),
         edition(), "foreign"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto version = VendorMaintenanceFeedCheck::parseTableauMaintenanceFeed(c.bytes, c.installation);
        ASSERT_FALSE(version);
        // The wording of a parse failure belongs to the XML parser, so only the kind of error is
        // tested, not its text.
        if (c.error == "foreign") {
            EXPECT_TRUE(std::holds_alternative<ForeignError>(version.error()));
        } else {
            EXPECT_EQ(describe(version.error()), c.error);
        }
    }
}

struct FeedServer {
    // Must be declared before check: the client configuration is taken from the server, and
    // reverse destruction order lets the check go first. The second host is there for the redirect
    // case.
    LocalHttpServer server{LocalHttpServer::Options{{"downloads.tableau.com", "mirror.tableau.com"}}};
    VendorMaintenanceFeedCheck check{HttpClient(server.clientConfig())};
};

TEST(VendorMaintenanceFeedCheck, CheckAnswersTheMaintenanceUpdate) {
    FeedServer s;
    s.server.route("GET", "/TableauAutoUpdate.xml",
                   CannedResponse::text(feed(release("2023.3", "2023.3.5") + release("2023.3", "2023.3.8")))
                       .withContentType("application/xml"));
    // Kept in a variable because the answer's appId is compared with the id of this very
    // installation.
    const auto installation = edition();
    auto info = s.check.checkTableauMaintenance(installation, "tableau");
    ASSERT_TRUE(info) << describe(info.error());
    EXPECT_EQ(info->latestVersion, "2023.3.8");
    EXPECT_EQ(info->appId, installation.id);
    // The update is reported under "homebrew", and the second argument, "tableau", comes back as
    // the payload's token; the extra tableauMaintenance key marks it as found through this feed.
    EXPECT_EQ(info->providerIdentifier, "homebrew");
    ASSERT_TRUE(info->homepageURL);
    // The address ends in the version that was found, 2023.3.8, not in the edition or the
    // installed version.
    EXPECT_EQ(info->homepageURL->absoluteString(), "https://www.tableau.com/support/releases/desktop/2023.3.8");
    EXPECT_FALSE(info->isPreRelease);
    // The || chain is true as soon as one of the four fields is set, so a single expectation shows
    // that all of them are empty: the feed check offers a version and a page, but no download.
    EXPECT_FALSE(info->downloadURL || info->releaseNotesURL || info->latestBuildNumber || info->releaseNotes);
    EXPECT_EQ(info->actionPayload, (Payload{{"token", "tableau"}, {"tableauMaintenance", "true"}}));

    const auto requests = s.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].overTls);
    EXPECT_EQ(requests[0].host(), "downloads.tableau.com");
    EXPECT_EQ(requests[0].method, "GET");

    // Asking again gives a new update id and a second request, so callers must not use the id to
    // recognize a repeated result.
    auto again = s.check.checkTableauMaintenance(installation, "tableau");
    ASSERT_TRUE(again);
    EXPECT_NE(again->id, info->id);
    EXPECT_EQ(s.server.requests().size(), 2u);  // no cache
}

TEST(VendorMaintenanceFeedCheck, UnusableFeedsEndAsUnavailableWithOneWarning) {
    const std::string couldNot = "Update check failed: Tableau maintenance updates could not be checked.";
    struct Case {
        const char* label;
        std::function<void(LocalHttpServer&)> setUp;
        std::optional<std::string> error;  // none: only that it failed
    };
    // The mirror serves a valid feed, so following the redirect would succeed, and the expected
    // failure proves that it is not followed. "Not found" simply registers no route. The oversized
    // body is sent in chunks, without an announced length, so the limit has to act on the bytes as
    // they arrive. Transport problems share one general message, while size and missing-edition
    // errors keep their specific one.
    const std::vector<Case> cases = {
        {"redirect to another address",
         [](LocalHttpServer& server) {
             server.redirect("/TableauAutoUpdate.xml", 302, "https://mirror.tableau.com/TableauAutoUpdate.xml");
             server.routeForHost("mirror.tableau.com", "GET", "/TableauAutoUpdate.xml", [](const auto&) {
                 return CannedResponse::text(feed(release("2023.3", "2023.3.5")));
             });
         },
         couldNot},
        {"not found", [](LocalHttpServer&) {}, couldNot},
        {"larger than the cap while arriving",
         [](LocalHttpServer& server) {
             server.route("GET", "/TableauAutoUpdate.xml",
                          CannedResponse::text(std::string(VendorMaintenanceFeedCheck::kMaxFeedBytes + 10, ' ')).asChunked());
         },
         "Update check failed: Invalid Tableau maintenance feed."},
        {"no release of the edition",
         [](LocalHttpServer& server) {
             server.route("GET", "/TableauAutoUpdate.xml", CannedResponse::text(feed(release("2024.1", "2024.1.1"))));
         },
         "Update check failed: No maintenance information for Tableau 2023.3."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new server for each case keeps routes and recorded requests apart; the host check at
        // the end of the loop looks at this case's requests only.
        FeedServer s;
        c.setUp(s.server);
        const auto installation = edition();
        auto failed = s.check.checkTableauMaintenance(installation, "tableau");
        ASSERT_FALSE(failed);
        if (c.error) {
            EXPECT_EQ(describe(failed.error()), *c.error);
        }

        // Created after the plain check, so the count of one warning below covers just the call
        // that follows.
        test::LogRecorder log;
        // Returns a plain UpdateInfo without an error channel. The failure shows only in the
        // tableauMaintenanceUnavailable key and in the log, and latestVersion falls back to the
        // installed 2023.3.2, so no newer version is claimed.
        const UpdateInfo info = s.check.checkTableauMaintenanceOrUnavailable(installation, "tableau");
        EXPECT_EQ(info.latestVersion, "2023.3.2");
        EXPECT_EQ(info.providerIdentifier, "homebrew");
        EXPECT_FALSE(info.homepageURL);
        EXPECT_EQ(info.actionPayload, (Payload{{"token", "tableau"},
                                               {"tableauMaintenance", "true"},
                                               {"tableauMaintenanceUnavailable", "true"}}));
        const auto messages = log.messages("HomebrewProvider");
        ASSERT_EQ(messages.size(), 1u);
        // The warning carries the error text of the plain check made before, so both calls have to
        // fail for the same reason.
        EXPECT_EQ(messages[0], "Tableau maintenance check unavailable: " + describe(failed.error()));
        // Counts lines of any category, while messages above looks at one, so a second entry under
        // another name would be noticed.
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].find("WARN  [HomebrewProvider]"), std::string::npos);
        // Only the feed address was asked: a redirect target is never fetched.
        for (const auto& request : s.server.requests()) EXPECT_EQ(request.host(), "downloads.tableau.com");
    }
}

}  // namespace
}  // namespace tandrel
