// The inspection's steps over an expanded package (the tools and the whole inspection run in
// tests/wardkeep/VerifiedPackageEndToEndTest).
#include <gtest/gtest.h>

#include "install/PackageArtifactInspector.h"
#include "support/BundleBuilder.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using Inspector = PackageArtifactInspector;

// Writes a component's description where the inspector reads it, with the attributes pasted in as
// they are, so that a test can pad a value or leave one out. The payload element is written for
// every component, so what sets scripts.pkg apart below is that it has no Payload folder on disk.
void packageInfo(const test::TempDir& dir, const std::string& component, const std::string& attributes) {
    dir.write("Expanded/" + component + "/PackageInfo", "<?xml version=\"1.0\"?>\n<pkg-info " + attributes + "><payload/></pkg-info>\n");
}

TEST(PackageArtifactInspectorTest, ComponentDescriptionsNeedAnAbsoluteLocationForTheirPayload) {
    test::TempDir dir;
    // The blanks inside the quotes have to be trimmed: the set below expects com.example.a without
    // them.
    packageInfo(dir, "a.pkg", "identifier=\" com.example.a \" install-location=\"/\"");
    dir.write("Expanded/a.pkg/Payload/Applications/A.app/Contents/Info.plist", "<plist/>");
    packageInfo(dir, "scripts.pkg", "identifier=\"com.example.scripts\"");  // no payload: no location needed
    dir.write("Expanded/scripts.pkg/Scripts/postinstall", "#!/bin/sh\n");
    const auto metadata = Inspector::readPackageInfo(dir / "Expanded");
    ASSERT_TRUE(metadata);
    ASSERT_EQ(metadata->size(), 2u);
    // Collected into a set so that the test does not depend on the order in which the component
    // folders are read.
    std::set<std::string> identifiers;
    for (const auto& component : *metadata) identifiers.insert(component.identifier);
    EXPECT_EQ(identifiers, (std::set<std::string>{"com.example.a", "com.example.scripts"}));
    EXPECT_TRUE(Inspector::detectInstallScripts(dir / "Expanded"));

    // Without its leading slash the location is relative, and this one component makes the whole
    // read fail although a.pkg and scripts.pkg are still there and valid.
    packageInfo(dir, "b.pkg", "identifier=\"com.example.b\" install-location=\"Applications\"");
    dir.write("Expanded/b.pkg/Payload/x", "x");
    EXPECT_FALSE(Inspector::readPackageInfo(dir / "Expanded"));
    test::TempDir empty;
    // A component folder without a PackageInfo makes the read fail instead of giving an empty
    // list.
    fs::create_directories(empty / "Expanded/c.pkg");
    EXPECT_FALSE(Inspector::readPackageInfo(empty / "Expanded"));
    EXPECT_FALSE(Inspector::detectInstallScripts(empty / "Expanded"));
}

TEST(PackageArtifactInspectorTest, PayloadPathsLeaveOutOnlyTheFoldersAboveAnAllowedPrefix) {
    test::TempDir dir;
    dir.write("Payload/Applications/zoom.us.app/Contents/Info.plist", "<plist/>");
    dir.write("Payload/Applications/.hidden", "x");
    fs::create_directories(dir / "Payload/Library");
    fs::create_symlink("zoom.us.app", dir / "Payload/Applications/link");
    const std::vector<Inspector::PackageMetadata> metadata{{"us.zoom.pkg.videomeeting", "/", dir / "Payload"}};
    const auto profile = test::makePackageProfile("homebrew.zoom.v1", {SourceIdentifier::homebrew()}, "us.zoom.xos", {"BJ4HAAB9B3"},
                                                  {"us.zoom.pkg.videomeeting"}, {}, {"/Applications/zoom.us.app"});
    // Each path is the install location joined with the place inside the payload. /Applications is
    // missing because it lies above the allowed /Applications/zoom.us.app, while /Library is
    // listed even though it is an empty folder. Hidden files count, and the symbolic link is
    // listed as itself: nothing below /Applications/link appears.
    EXPECT_EQ(Inspector::collectPayloadPaths(metadata, profile),
              (std::set<std::string>{"/Applications/.hidden", "/Applications/link", "/Applications/zoom.us.app",
                                     "/Applications/zoom.us.app/Contents", "/Applications/zoom.us.app/Contents/Info.plist", "/Library"}));
    // With no profile there is no allowed prefix to lie above, so /Applications is reported as
    // well.
    const auto all = Inspector::collectPayloadPaths(metadata, std::nullopt);
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->contains("/Applications"));
    EXPECT_FALSE(Inspector::collectPayloadPaths({{"x", "relative", dir / "Payload"}}, std::nullopt));
}

TEST(PackageArtifactInspectorTest, ThePackagedApplicationIsFoundWhereverThePayloadPutsIt) {
    test::TempDir dir;
    test::BundleBuilder(dir / "one/Payload/Applications").name("Zoom").bundleIdentifier("us.zoom.xos").write();
    test::BundleBuilder(dir / "one/Payload/Applications").name("Other").bundleIdentifier("com.example.other").write();
    // A component installed straight at the bundle's location: its payload is the bundle's contents.
    test::BundleBuilder(dir / "two").name("Payload").folderName("Payload").bundleIdentifier("us.zoom.xos").write();
    const std::vector<Inspector::PackageMetadata> metadata{{"one", "/", dir / "one/Payload"},
                                                           {"two", "/Applications/zoom.us.app", dir / "two/Payload"}};
    // Matches come back in the order of the metadata, and the bundle named Other is passed over
    // because its identifier differs. The second match takes its location from the component
    // itself.
    const auto found = Inspector::locatePackagedApplication(metadata, "us.zoom.xos");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].installationURL, "/Applications/Zoom.app");
    EXPECT_EQ(found[1].installationURL, "/Applications/zoom.us.app");
    // The identifier is compared with case, so the same letters in capitals find nothing.
    EXPECT_TRUE(Inspector::locatePackagedApplication(metadata, "US.ZOOM.XOS").empty());
}

}  // namespace
}  // namespace tandrel
