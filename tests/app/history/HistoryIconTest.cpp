#include <gtest/gtest.h>

#include <fstream>

#include "app/history/HistoryIcon.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// An image that says where it came from.
struct TaggedImage final : WorkspaceImage {
    explicit TaggedImage(std::string t) : tag(std::move(t)) {}
    std::string tag;
};
WorkspaceImageRef tagged(std::string tag) { return std::make_shared<TaggedImage>(std::move(tag)); }
std::string tagOf(const WorkspaceImageRef& image) {
    const auto* t = dynamic_cast<const TaggedImage*>(image.get());
    return t ? t->tag : "(none)";
}

// The workspace at the platform edge: applications folders in a temporary folder, running
// applications and bundle identifiers as the test sets them; every icon tagged.
struct FakeIconProvider final : WorkspaceIconProviding {
    std::vector<fs::path> applicationFolders;
    std::vector<RunningApplicationInfo> running;
    std::map<std::string, fs::path> bundles;
    bool symbolsAvailable = true;
    std::vector<std::string> asked;  // applicationURL names

    std::vector<RunningApplicationInfo> runningApplications() override { return running; }
    std::optional<fs::path> urlForApplication(const std::string& bundleIdentifier) override {
        const auto found = bundles.find(bundleIdentifier);
        return found == bundles.end() ? std::nullopt : std::optional<fs::path>(found->second);
    }
    WorkspaceImageRef iconForFile(const fs::path& path) override { return tagged("file:" + path.filename().string()); }
    WorkspaceImageRef iconForContentType(std::string_view type) override { return tagged("type:" + std::string(type)); }
    std::optional<fs::path> applicationURL(const std::string& name) override {
        asked.push_back(name);
        return applicationURLIn(name, applicationFolders);
    }
    WorkspaceImageRef imageFromData(const std::string& bytes) override {
        return bytes == "not an image" ? nullptr : tagged("data:" + bytes);
    }
    WorkspaceImageRef symbolImage(std::string_view name, std::string_view description, int size) override {
        if (!symbolsAvailable) return nullptr;
        return tagged("symbol:" + std::string(name) + "/" + std::string(description) + "/" + std::to_string(size));
    }
};

AppWithUpdate libraryApp(const std::string& name, const std::string& bundle, const fs::path& location,
                         std::optional<std::string> iconData) {
    AppWithUpdate app;
    app.installation = test::makeInstallation("1.0", std::nullopt, bundle, location);
    app.installation.name = name;
    app.installation.iconData = std::move(iconData);
    return app;
}

UpdateHistoryEntry entry(const std::string& name, UpdateHistoryKind kind = UpdateHistoryKind::app,
                         const std::string& bundle = "", std::optional<Uuid> appId = std::nullopt) {
    UpdateHistoryEntry e;
    e.id = Uuid::random();
    e.appId = appId.value_or(Uuid::random());
    e.appName = name;
    e.bundleIdentifier = bundle;
    e.kind = kind;
    return e;
}

struct IconFixture : ::testing::Test {
    test::TempDir dir;
    fs::path applications = dir / "Applications";
    fs::path scanFolder = dir / "Scan";
    FakeIconProvider provider;
    std::vector<AppWithUpdate> apps;
    std::vector<Url> scanFolders;
    std::map<std::string, std::string> caskAppNames;

    IconFixture() {
        fs::create_directories(applications);
        fs::create_directories(scanFolder);
        provider.applicationFolders = {applications};
        scanFolders = {*Url::parse("file://" + scanFolder.string())};
    }
    std::string icon(const UpdateHistoryEntry& e) {
        return tagOf(historyIcon(e, apps, scanFolders, caskAppNames, provider));
    }
};

TEST(HistoryIconNames, NormalizedNamesAndCaskVariants) {
    const std::vector<std::pair<std::string, std::string>> normalized = {
        {"Pixel Forge.app", "Pixel Forge"}, {"  Quill.APP \n", "Quill"}, {"Notes", "Notes"}, {".app", ""}};
    for (const auto& [in, out] : normalized) EXPECT_EQ(normalizedAppName(in), out) << in;
    const std::vector<std::pair<std::string, std::string>> variants = {
        {"foo-bar", "Foo Bar"}, {"visual-studio-code", "Visual Studio Code"}, {"--a--b-", "A B"}, {"iTERM", "Iterm"}};
    for (const auto& [in, out] : variants) EXPECT_EQ(caskNameVariant(in), out) << in;
}

TEST_F(IconFixture, LibraryMatchesByIdentityThenByName) {
    const Uuid id = Uuid::random();
    apps = {libraryApp("Other", "com.example.other", "/Applications/Other.app", "other-icon"),
            libraryApp("Renamed App", "com.example.renamed", "/Applications/Renamed App.app", "renamed-icon"),
            libraryApp("Pixel Forge", "com.example.pixel", "/Applications/Pixel Forge.app", std::nullopt)};
    apps[1].installation.id = id;
    EXPECT_EQ(icon(entry("Old Name", UpdateHistoryKind::app, "", id)), "data:renamed-icon");
    EXPECT_EQ(icon(entry("Whatever", UpdateHistoryKind::app, "com.example.other")), "data:other-icon");
    // Other letter case, ".app" and a trailing blank: both names normalized, compared ignoring case.
    EXPECT_EQ(icon(entry("pixel forge.app ")), "file:Pixel Forge.app");
    // Icon data that is no image falls back to the bundle's file icon.
    apps[0].installation.iconData = "not an image";
    EXPECT_EQ(icon(entry("Other")), "file:Other.app");
}

TEST_F(IconFixture, CaskFindsTheAppItInstallsOrItsTokenAsAName) {
    apps = {libraryApp("Foo Bar", "com.example.foobar", "/Applications/Foo Bar.app", "foobar-icon"),
            libraryApp("Studio", "com.example.studio", "/Applications/Studio.app", "studio-icon")};
    EXPECT_EQ(icon(entry("foo-bar", UpdateHistoryKind::cask)), "data:foobar-icon");
    EXPECT_EQ(icon(entry("foo-bar", UpdateHistoryKind::app)), "type:com.apple.application");  // apps get no variant
    caskAppNames = {{"studio-pro", "Studio.app"}};
    EXPECT_EQ(icon(entry("Studio-Pro", UpdateHistoryKind::cask)), "data:studio-icon");
}

TEST_F(IconFixture, RunningApplicationsThenTheBundleIdentifier) {
    provider.running = {{std::string("com.example.x"), std::string("X"), nullptr},
                        {std::string("com.example.quill"), std::string("Quill"), tagged("running:quill")}};
    // Matched by name ignoring case, with an icon.
    EXPECT_EQ(icon(entry("QUILL", UpdateHistoryKind::app, "com.example.elsewhere")), "running:quill");
    // Matched by bundle identifier without an icon: the look at running applications stops there
    // (Quill's icon is not taken) and the bundle identifier is asked next.
    provider.running[0].localizedName = "Quill";
    provider.bundles = {{"com.example.x", dir / "Elsewhere" / "X.app"}};
    EXPECT_EQ(icon(entry("Quill", UpdateHistoryKind::app, "com.example.x")), "file:X.app");
}

TEST_F(IconFixture, FoundBundleOfALibraryAppGivesItsStoredIconThroughSymbolicLinks) {
    fs::create_directories(dir / "Real" / "Tool.app");
    fs::create_directory_symlink(dir / "Real" / "Tool.app", applications / "Tool.app");
    apps = {libraryApp("Something Else", "com.example.else", dir / "Real" / "Tool.app", "tool-icon")};
    EXPECT_EQ(icon(entry("Tool")), "data:tool-icon");
}

TEST_F(IconFixture, ApplicationFoldersAcceptFilesButScanFoldersOnlyBundleFolders) {
    std::ofstream(applications / "Foo.app") << "plain file";
    EXPECT_EQ(applicationURLIn("Foo", {applications}), applications / "Foo.app");
    std::ofstream(scanFolder / "Bar.app") << "plain file";
    EXPECT_EQ(findApplication("Bar", scanFolders), std::nullopt);
    fs::create_directories(scanFolder / "Bar Baz.app");
    EXPECT_EQ(findApplication("bar-baz.APP", scanFolders), scanFolder / "Bar Baz.app");
    EXPECT_EQ(findApplication("  ", scanFolders), std::nullopt);
    EXPECT_EQ(findApplication("Bar Baz", {*Url::parse("https://example.com" + scanFolder.string())}), std::nullopt);

    EXPECT_EQ(icon(entry("Foo")), "file:Foo.app");
    fs::create_directories(applications / "Foo Bar.app");
    EXPECT_EQ(icon(entry("foo-bar", UpdateHistoryKind::cask)), "file:Foo Bar.app");
    EXPECT_EQ(provider.asked, (std::vector<std::string>{"Foo", "foo-bar", "Foo Bar"}));
    EXPECT_EQ(icon(entry("Bar Baz")), "file:Bar Baz.app");
}

TEST_F(IconFixture, NothingFoundGivesTheGenericIconAndFormulaeTheTestTube) {
    EXPECT_EQ(icon(entry("Nowhere")), "type:com.apple.application");
    apps = {libraryApp("wget", "com.example.wget", "/Applications/wget.app", "wget-icon")};
    EXPECT_EQ(icon(entry("wget", UpdateHistoryKind::formula)), "symbol:testtube.2/Formula/24");
    provider.symbolsAvailable = false;
    EXPECT_EQ(icon(entry("wget", UpdateHistoryKind::formula)), "type:public.unix-executable");
}

}  // namespace
}  // namespace tandrel
