#include "app/detail/AppUpdateAction.h"
#include "app/detail/ArchitectureMigrationSheet.h"

#include <gtest/gtest.h>

#include "DetailFakes.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

constexpr const char* kNative = "https://downloads.example.com/atlas-2.0-arm64.zip";
constexpr const char* kIntel = "https://downloads.example.com/atlas-2.0-x86_64.zip";

AppWithUpdate migrationRow(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> payload = {{"archMigrationRequiresConfirmation", "true"},
                                                  {"archMigrationSelectedURL", kNative},
                                                  {"archMigrationFallbackURL", kIntel},
                                                  {"downloadURL", kNative}};
    for (auto& [key, value] : extra) payload[key] = value;
    AppWithUpdate row = test::providerRow("Atlas", "1.0", "2.0", "sparkle", payload);
    row.updateInfo->downloadURL = Url::parse(kNative);
    row.updateInfoOrigin = UpdateInfoOrigin::stale({}, {});
    row.resolvedWebsite = ResolvedWebsite{*Url::parse("https://atlas.example.com"), {}, 1};
    return row;
}

struct Recorder {
    std::vector<AppWithUpdate> confirmed;
    int dismissed = 0;
    ArchitectureMigrationConfirmationSheet sheet(const AppWithUpdate& row) {
        return ArchitectureMigrationConfirmationSheet(
            row, [this](const AppWithUpdate& approved) { confirmed.push_back(approved); }, [this] { ++dismissed; });
    }
};

TEST(MigrationSheet, FactsAndButtonsFollowTheURLs) {
    struct Case {
        const char* name;
        AppWithUpdate row;
        std::vector<ArchitectureMigrationFactRow> facts;
        bool keepIntel;
        bool installEnabled;
    };
    AppWithUpdate noInfo = migrationRow();
    noInfo.updateInfo.reset();
    const std::vector<ArchitectureMigrationFactRow> fixed = {{"Installed", "Intel"}, {"Available", "arm64"}};
    const std::vector<Case> cases = {
        {"both URLs", migrationRow(),
         {{"Installed", "Intel"}, {"Available", "arm64"}, {"Native", "atlas-2.0-arm64.zip"},
          {"Intel", "atlas-2.0-x86_64.zip"}},
         true, true},
        {"unparsable fallback", migrationRow({{"archMigrationFallbackURL", "not a url"}}),
         {{"Installed", "Intel"}, {"Available", "arm64"}, {"Native", "atlas-2.0-arm64.zip"}}, false, true},
        {"no update information", noInfo, fixed, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        auto sheet = recorder.sheet(c.row);
        EXPECT_EQ(sheet.facts(), c.facts);
        EXPECT_EQ(sheet.showsKeepIntel(), c.keepIntel);
        EXPECT_EQ(sheet.installAppleSiliconEnabled(), c.installEnabled);
    }
    Recorder recorder;
    EXPECT_EQ(ArchitectureMigrationConfirmationSheet::title(), "Switch to the Native arm64 Build?");
    EXPECT_EQ(recorder.sheet(migrationRow()).message(),
              "This computer can run a faster native build of Atlas. Tandrel will only download the arm64 version if "
              "you confirm this switch.");
}

TEST(MigrationSheet, ApprovedRowsForAppleSiliconAndIntel) {
    struct Case {
        const char* name;
        std::function<void(ArchitectureMigrationConfirmationSheet&)> press;
        std::optional<std::string> download;
    };
    const std::vector<Case> cases = {
        {"Install arm64 Build", [](auto& sheet) { sheet.installAppleSilicon(); }, kNative},
        {"Keep Intel", [](auto& sheet) { sheet.keepIntel(); }, kIntel},
        {"Not Now", [](auto& sheet) { sheet.notNow(); }, std::nullopt},
    };
    const AppWithUpdate row = migrationRow();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        auto sheet = recorder.sheet(row);
        c.press(sheet);
        EXPECT_EQ(recorder.dismissed, 1);
        if (!c.download) {
            EXPECT_TRUE(recorder.confirmed.empty());
            continue;
        }
        ASSERT_EQ(recorder.confirmed.size(), 1u);
        const AppWithUpdate& approved = recorder.confirmed.front();
        EXPECT_EQ(approved.updateInfo->payloadValue("archMigrationApproved"), "true");
        EXPECT_EQ(approved.updateInfo->payloadValue("downloadURL"), *c.download);
        EXPECT_EQ(approved.updateInfo->downloadURL, Url::parse(*c.download));
        EXPECT_FALSE(approved.updateInfo->archMigrationNeedsConfirmation());
        EXPECT_EQ(approved.updateInfoOrigin, UpdateInfoOrigin::live());
        EXPECT_TRUE(approved.baseIsUpdateAvailable);
        EXPECT_EQ(approved.resolvedWebsite, row.resolvedWebsite);
        EXPECT_FALSE(approved.newerInstalledEdition);
    }
}

TEST(MigrationSheet, WithoutSelectedURLTheDownloadStays) {
    AppWithUpdate row = migrationRow();
    row.updateInfo->actionPayload.erase("archMigrationSelectedURL");
    row.updateInfo->actionPayload["downloadURL"] = kIntel;
    const auto approved = approvingArchMigration(row);
    ASSERT_TRUE(approved);
    EXPECT_EQ(approved->updateInfo->payloadValue("downloadURL"), kIntel);
}

TEST(MigrationSheet, CellarLocationThroughALink) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "Cellar" / "atlas" / "Atlas.app");
    std::filesystem::create_directory_symlink(dir / "Cellar" / "atlas", dir / "Linked");
    AppWithUpdate row = migrationRow();
    row.installation.installLocation = dir / "Linked" / "Atlas.app";
    ASSERT_TRUE(approvingArchMigrationFallback(row));
    EXPECT_TRUE(approvingArchMigrationFallback(row)->isCellarApp);
    row.installation.installLocation = "/Applications/Atlas.app";
    EXPECT_FALSE(approvingArchMigration(row)->isCellarApp);
}

TEST(MigrationSheet, StartAppUpdateAsksOnlyForAnUnapprovedProposal) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> payload;
        bool asks;
    };
    const std::vector<Case> cases = {
        {"proposal", {{"archMigrationRequiresConfirmation", "true"}}, true},
        {"approved", {{"archMigrationRequiresConfirmation", "true"}, {"archMigrationApproved", "true"}}, false},
        {"not exactly true", {{"archMigrationRequiresConfirmation", "TRUE"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeDetailEngine engine;
        std::optional<AppWithUpdate> pending;
        startAppUpdate(test::providerRow("Atlas", "1.0", "2.0", "sparkle", c.payload), engine, pending);
        EXPECT_EQ(pending.has_value(), c.asks);
        EXPECT_EQ(engine.calls.size(), c.asks ? 0u : 1u);
    }
}

}  // namespace
}  // namespace tandrel
