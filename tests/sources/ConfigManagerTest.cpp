/*
 * Exercises the lookup, decoding and reloading of the endpoints and detection tables, mostly by
 * writing JSON files into a temporary directory and pointing a manager at it. Most tests start
 * from two builder functions whose documents load as they stand, then change one part and compare
 * the outcome. Several tests call load() again on the same manager while files change in between,
 * so the order of their steps matters. They check what the manager holds after a failure as well
 * as the error, because endpoints are read before detection and each table is replaced on its own.
 */
#include "sources/ConfigManager.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/Json.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

// In nlohmann's brace syntax a list made up only of pairs that begin with a string becomes an
// object, and any other list becomes an array. So feedUrlKeys and the arm64 entry of binaryPaths
// are arrays of one string, while the arm64 entry of caskroomPaths is a plain string.
nlohmann::json validEndpoints(std::string lookupApi = "https://itunes.apple.com/lookup") {
    return {
        {"appStore",
         {{"lookupApi", lookupApi},
          {"searchUrl", "https://apps.apple.com/search"},
          {"appPageUrl", "https://apps.apple.com/app/id{id}"},
          {"countryCode", "us"}}},
        {"sparkle", {{"namespace", "http://www.andymatuschak.org/xml-namespaces/sparkle"}, {"feedUrlKeys", {"SUFeedURL"}}}},
        {"homebrew",
         {{"caskApi", "https://formulae.brew.sh/api/cask.json"},
          {"binaryPaths", {{"arm64", {"/opt/homebrew/bin/brew"}}}},
          {"caskroomPaths", {{"arm64", "/opt/homebrew/Caskroom"}}},
          {"commands", {{"upgrade", "upgrade"}, {"info", "info"}, {"outdated", "outdated"}, {"list", "list"},
                        {"update", "update"}}},
          {"shell", "/bin/zsh"}}},
        {"github",
         {{"apiBase", "https://api.github.com"}, {"releasesPath", "/releases"}, {"tagsPath", "/tags"},
          {"userAgent", "Tandrel"}}},
    };
}

// The additional brace level around the rule and around its condition makes each an array with one
// object, which is why the decoding cases below can reach them as rules[0] and conditions[0].
nlohmann::json validDetection() {
    return {{"version", "1"},
            {"rules",
             {{{"id", "r1"}, {"provider", "sparkle"}, {"priority", 90}, {"conditions", {{{"type", "plistKey"}, {"key", "SUFeedURL"}}}}}}}};
}

std::string text(const nlohmann::json& json) { return json.dump(); }

// Without a bundle path there is no outside location to search, so a file missing from Resources
// cannot be found elsewhere.
ConfigSearchLocations resourcesOnly(const test::TempDir& dir) { return {dir / "Resources", std::nullopt}; }

// The recorder is created before the manager so that it catches every message of the load. The
// load() in the failure text runs only if the assertion fails, so a passing test loads once and
// the message order checked at the end stays that of a single load.
TEST(ConfigManagerTest, BuiltInTablesLoad) {
    test::LogRecorder log;
    ConfigManager manager;
    ASSERT_TRUE(manager.load()) << manager.load().error().description();
    EXPECT_TRUE(manager.isLoaded());

    const auto appStore = manager.appStoreEndpoints();
    ASSERT_TRUE(appStore);
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(appStore->lookupApi.rfind("https://", 0), 0u);
    EXPECT_NE(appStore->appPageUrl.find("{id}"), std::string::npos);
    ASSERT_TRUE(appStore->lookupURL(42));
    EXPECT_TRUE(manager.endpoints()->github);
    EXPECT_FALSE(manager.detection()->rules.empty());

    const auto messages = log.messages("ConfigManager");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Loaded endpoints configuration"), messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Loaded detection configuration"), messages.end());
    // The success message must come last, after both tables have reported.
    EXPECT_EQ(messages.back(), "Configuration loaded successfully");
}

// No call to load() comes first: asking for the App Store endpoints triggers it. The configured
// address keeps its port and path, and the query is added behind it, giving ?id=42&country=us.
TEST(ConfigManagerTest, EndpointsCanPointAtTheLocalMachine) {
    test::TempDir dir;
    dir.write("Resources/Config/endpoints.json", text(validEndpoints("https://127.0.0.1:8443/lookup")));
    dir.write("Resources/Config/detection.json", text(validDetection()));
    ConfigManager manager(resourcesOnly(dir));
    const auto appStore = manager.appStoreEndpoints();  // loads on first use
    ASSERT_TRUE(appStore);
    EXPECT_TRUE(manager.isLoaded());
    const auto url = appStore->lookupURL(42);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), "https://127.0.0.1:8443/lookup?id=42&country=us");
}

// The endpoints are filled in by hand, so no manager or file is involved. The id is not range
// checked, and -7 appears in the query as it is. A base that does not form a URL gives an empty
// result.
TEST(ConfigManagerTest, LookupURLIsPlainTextConcatenation) {
    AppStoreEndpoints endpoints{"https://itunes.apple.com/lookup", "s", "p", "de"};
    EXPECT_EQ(endpoints.lookupURL(42)->absoluteString(), "https://itunes.apple.com/lookup?id=42&country=de");
    EXPECT_EQ(endpoints.lookupURL(-7)->absoluteString(), "https://itunes.apple.com/lookup?id=-7&country=de");
    endpoints.lookupApi = "not a url";
    EXPECT_FALSE(endpoints.lookupURL(42));
}

// Copies are added from the lowest precedence to the highest, so each load must prefer the newest
// file over those already there. In the reverse order the later steps would prove nothing.
TEST(ConfigManagerTest, SearchOrderConfigFolderThenResourcesThenOutsideTheBundle) {
    test::TempDir dir;
    test::LogRecorder log;
    const auto endpointsWith = [](std::string country) {
        auto json = validEndpoints();
        json["appStore"]["countryCode"] = country;
        return text(json);
    };
    // Two levels above Build/Tandrel.app is the temporary directory itself, so the outside copy
    // belongs in its Config folder.
    ConfigSearchLocations locations{dir / "Build/Tandrel.app/Contents/Resources", dir / "Build/Tandrel.app"};
    ConfigManager manager(locations);

    // Only beside the build folder: two levels above the bundle.
    dir.write("Config/endpoints.json", endpointsWith("outside"));
    // Detection stays outside for the whole test. The later loads still succeed, which shows that
    // each table is searched for separately and the two may come from different places.
    dir.write("Config/detection.json", text(validDetection()));
    ASSERT_TRUE(manager.load());
    EXPECT_EQ(manager.endpoints()->appStore.countryCode, "outside");
    EXPECT_EQ(log.messages("ConfigManager").front(), "Loaded endpoints from project Config directory");

    // The top of the resources hides the outside copy; the Config subfolder hides both.
    dir.write("Build/Tandrel.app/Contents/Resources/endpoints.json", endpointsWith("top"));
    // A second load() reads the disk again although the manager is already loaded.
    ASSERT_TRUE(manager.load());
    EXPECT_EQ(manager.endpoints()->appStore.countryCode, "top");
    dir.write("Build/Tandrel.app/Contents/Resources/Config/endpoints.json", endpointsWith("config"));
    ASSERT_TRUE(manager.load());
    EXPECT_EQ(manager.endpoints()->appStore.countryCode, "config");
}

// An outside file that others may write to is refused with a read error and not treated as absent,
// so the caller learns that a file was there. Nothing is kept from it, and the manager stays
// unloaded.
TEST(ConfigManagerTest, CopyOutsideTheBundleMustBeTheUsersAndNotWritableByOthers) {
    test::TempDir dir;
    ConfigManager manager({dir / "App/Tandrel.app/Contents/Resources", dir / "App/Tandrel.app"});
    const auto planted = dir.write("Config/endpoints.json", text(validEndpoints("https://attacker.example/lookup")));
    dir.write("Config/detection.json", text(validDetection()));
    // Mode 0666 gives write permission to group and others. It is set with chmod because the umask
    // can remove such bits when a file is created, but does not apply here.
    ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);

    const auto result = manager.load();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ConfigError::Kind::readFailed);
    EXPECT_EQ(result.error().fileName, "endpoints.json");
    EXPECT_FALSE(manager.endpoints());
    EXPECT_FALSE(manager.isLoaded());
}

// Endpoints are stored before detection is looked for, so a missing detection file leaves one
// table held and the manager not loaded. While that lasts, each request for App Store endpoints
// tries the whole load again.
TEST(ConfigManagerTest, MissingDetectionLeavesHalfLoadedStateThatRetriesOnEveryUse) {
    test::TempDir dir;
    dir.write("Resources/endpoints.json", text(validEndpoints()));
    ConfigManager manager(resourcesOnly(dir));

    const auto result = manager.load();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ConfigError::Kind::fileNotFound);
    EXPECT_EQ(result.error().description(), "Configuration file not found: detection.json");
    EXPECT_TRUE(manager.endpoints());  // held although the load failed
    EXPECT_FALSE(manager.isLoaded());

    // The request fails with the detection error even though the endpoints are held, because the
    // repeated load decides the answer.
    const auto appStore = manager.appStoreEndpoints();
    ASSERT_FALSE(appStore);
    EXPECT_EQ(appStore.error().description(), "Configuration file not found: detection.json");

    // Once the file exists, the next request completes the load without an explicit call to
    // load().
    dir.write("Resources/detection.json", text(validDetection()));
    EXPECT_TRUE(manager.appStoreEndpoints());
    EXPECT_TRUE(manager.isLoaded());
}

// With both files missing the error names endpoints.json, since the load stops at the first table.
// Detection is therefore still unset.
TEST(ConfigManagerTest, NothingAnywhereIsFileNotFoundForEndpoints) {
    test::TempDir dir;
    ConfigManager manager({dir / "Resources", dir / "A/B.app"});
    const auto result = manager.appStoreEndpoints();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description(), "Configuration file not found: endpoints.json");
    EXPECT_FALSE(manager.detection());
}

// Absent or null is accepted for optional parts, and unknown keys are ignored at every level
// tried. A required value that is null, missing or of the wrong type fails the load. An optional
// section that is present must be complete: github may be left out, but not given without its
// userAgent.
TEST(ConfigManagerTest, DecodingRules) {
    // Each call edits a fresh valid document, so a case differs from a loadable one only by its
    // own edit.
    const auto endpointsVariant = [](auto edit) {
        auto json = validEndpoints();
        edit(json);
        return text(json);
    };
    const auto detectionVariant = [](auto edit) {
        auto json = validDetection();
        edit(json);
        return text(json);
    };
    struct Case {
        const char* name;
        std::string endpoints;
        std::string detection;
        bool loads;
    };
    const std::string detection = text(validDetection());
    const Case cases[] = {
        {"no github", endpointsVariant([](auto& j) { j.erase("github"); }), detection, true},
        {"null github", endpointsVariant([](auto& j) { j["github"] = nullptr; }), detection, true},
        {"github without userAgent", endpointsVariant([](auto& j) { j["github"].erase("userAgent"); }), detection, false},
        {"extra keys everywhere",
         endpointsVariant([](auto& j) {
             j["extra"] = 1;
             j["appStore"]["extra"] = {1, 2};
             j["homebrew"]["commands"]["extra"] = "x";
         }),
         detectionVariant([](auto& j) {
             j["extra"] = true;
             j["rules"][0]["conditions"][0]["extra"] = nullptr;
         }),
         true},
        {"null required", endpointsVariant([](auto& j) { j["appStore"]["countryCode"] = nullptr; }), detection, false},
        {"binary path not a list", endpointsVariant([](auto& j) { j["homebrew"]["binaryPaths"]["arm64"] = "/b"; }),
         detection, false},
        {"null optional", endpointsVariant([](auto& j) { j["homebrew"]["formulaApi"] = nullptr; }), detection, true},
        {"priority as text", text(validEndpoints()), detectionVariant([](auto& j) { j["rules"][0]["priority"] = "90"; }),
         false},
        {"condition without type", text(validEndpoints()),
         detectionVariant([](auto& j) { j["rules"][0]["conditions"][0].erase("type"); }), false},
        {"top level is a list", "[]", detection, false},
        {"not JSON", "{\"appStore\":", detection, false},
    };
    for (const auto& c : cases) {
        // A new directory and manager for each case keep files and tables of an earlier case from
        // affecting the result.
        test::TempDir dir;
        dir.write("Resources/Config/endpoints.json", c.endpoints);
        dir.write("Resources/Config/detection.json", c.detection);
        ConfigManager manager(resourcesOnly(dir));
        const auto result = manager.load();
        EXPECT_EQ(result.has_value(), c.loads) << c.name;
        if (!result) {
            // Broken JSON syntax and well-formed JSON of the wrong shape are reported as the same
            // kind of error.
            EXPECT_EQ(result.error().kind, ConfigError::Kind::decodingFailed) << c.name;
            EXPECT_FALSE(result.error().description().empty()) << c.name;
        }
    }
}

// A failed reload must not take away tables that worked before. The two tables are not replaced as
// a unit, though, so a failure in the second leaves the new first one in place.
TEST(ConfigManagerTest, FailedReloadKeepsThePreviousTables) {
    test::TempDir dir;
    dir.write("Resources/Config/endpoints.json", text(validEndpoints()));
    dir.write("Resources/Config/detection.json", text(validDetection()));
    ConfigManager manager(resourcesOnly(dir));
    ASSERT_TRUE(manager.load());
    const auto before = manager.endpoints();

    dir.write("Resources/Config/endpoints.json", "{ not json");
    const auto result = manager.load();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().fileName, "endpoints.json");
    EXPECT_TRUE(manager.isLoaded());
    // The unreadable endpoints file stops the load before anything is replaced, so the table
    // equals the earlier copy.
    EXPECT_EQ(manager.endpoints(), before);

    // A new endpoints table with a broken detection table: endpoints replaced, detection kept.
    auto changed = validEndpoints();
    changed["appStore"]["countryCode"] = "fr";
    dir.write("Resources/Config/endpoints.json", text(changed));
    // An empty object is valid JSON but lacks the required fields, so decoding fails after the
    // endpoints with country fr have been stored.
    dir.write("Resources/Config/detection.json", "{}");
    EXPECT_FALSE(manager.load());
    EXPECT_EQ(manager.endpoints()->appStore.countryCode, "fr");
    EXPECT_EQ(manager.detection()->version, "1");
    // Both tables are still present, one new and one old, and that counts as loaded despite the
    // error from the last call.
    EXPECT_TRUE(manager.isLoaded());
}

}  // namespace
}  // namespace tandrel
