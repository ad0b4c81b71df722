/*
 * Checks how SystemWorkspace finds application bundles by identifier and by name, reports running
 * applications and supplies icons. A temporary folder holds one built bundle and one plain file,
 * and the running applications come from a fixed list. The icon loader yields only empty images,
 * so the icon checks rest on the workspace's fallback.
 */
#include "ui/history/SystemWorkspace.h"

#include <gtest/gtest.h>

#include <fstream>

#include "library/AppIconCache.h"
#include "platform/RunningApplications.h"
#include "support/BundleBuilder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// Hands back the list the test stored; both ways to terminate report failure and touch no process.
struct FixedRunning final : RunningApplicationControlling {
    std::vector<RunningApplication> running;
    std::vector<RunningApplication> runningApplications() const override { return running; }
    bool terminate(const RunningApplication&) override { return false; }
    bool forceTerminate(const RunningApplication&) override { return false; }
};

TEST(SystemWorkspace, FindsBundlesInTheApplicationsFoldersAndAlwaysGivesAnIcon) {
    test::TempDir dir;
    const fs::path applications = dir / "Applications";
    fs::create_directories(applications);
    const fs::path viewer = test::BundleBuilder(applications).name("Viewer").bundleIdentifier("com.example.viewer").write();
    std::ofstream(applications / "Plain.app") << "not a bundle";
    AppIconCache icons([](const fs::path&) { return AppIconImage{}; });
    FixedRunning running;
    running.running = {{42, viewer, viewer / "Contents/MacOS/Viewer", std::string("com.example.viewer")}};
    // The first folder does not exist, so each lookup has to get past it to the second.
    SystemWorkspace workspace(icons, running, {dir / "Missing", applications});

    EXPECT_EQ(workspace.urlForApplication("com.example.viewer"), viewer);
    EXPECT_EQ(workspace.urlForApplication("com.example.other"), std::nullopt);
    // Outer spaces, letter case and the extension do not matter to the match.
    EXPECT_EQ(workspace.applicationURL(" Viewer.APP "), viewer);
    EXPECT_EQ(workspace.applicationURL("Plain"), applications / "Plain.app");           // a file counts here

    const auto apps = workspace.runningApplications();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].localizedName, "Viewer");
    EXPECT_EQ(apps[0].bundleIdentifier, "com.example.viewer");
    EXPECT_FALSE(SystemWorkspace::imageOf(apps[0].icon).isNull());  // a bundle without an icon: the generic one

    EXPECT_FALSE(SystemWorkspace::imageOf(workspace.iconForFile(dir / "Gone.app")).isNull());
    EXPECT_FALSE(SystemWorkspace::imageOf(workspace.iconForContentType(kApplicationContentType)).isNull());
    // Unlike the icon lookups, undecodable data gives null, not a generic picture.
    EXPECT_EQ(workspace.imageFromData("not an image"), nullptr);
    EXPECT_FALSE(SystemWorkspace::imageOf(workspace.imageFromData(test::makePng(16, 16))).isNull());
}

}  // namespace
}  // namespace tandrel
