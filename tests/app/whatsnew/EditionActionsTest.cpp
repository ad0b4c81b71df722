/*
 * Runs the removal and opening of an older edition against real bundles and a real trash folder
 * inside a temporary directory. A removal takes two steps: requestRemoval remembers the edition
 * and raises the confirmation, then removeOlderEdition compares the remembered record with the
 * disk, the unfinished-update flag and the running programs before it moves the bundle and asks
 * for a rescan. The Editions fixture supplies these inputs through callbacks, so a test can build
 * it first and change one condition afterwards. The last test exercises the trash on its own: its
 * location, name collisions and path encoding.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/list/AppWorkspace.h"
#include "app/whatsnew/EditionActions.h"
#include "platform/RunningExecutables.h"
#include "platform/Trash.h"
#include "support/BundleBuilder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// Records opened bundles; the other requests are ignored, and openURL reports failure.
struct RecordingWorkspace final : AppWorkspace {
    std::vector<fs::path> opened;
    void open(const fs::path& bundle) override { opened.push_back(bundle); }
    void reveal(const fs::path&) override {}
    void copyText(const std::string&) override {}
    bool openURL(const Url&) override { return false; }
};

// A file that cannot be opened gives an empty string, so a missing trash record shows up as a
// failed text comparison in the caller.
std::string read(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Two editions of the multi-edition product side by side, a home trash in a temporary
// XDG_DATA_HOME, and the removal flow over them.
struct Editions {
    // Members are initialised in the order they are declared, and later ones use earlier ones: the
    // paths need dir, trash needs trashFolder, and actions needs workspace and trash. Keep this
    // order when adding members. The callbacks also capture this, so a fixture must stay where it
    // was built and not be copied or moved.
    test::TempDir dir;
    fs::path applications = dir / "Applications";
    fs::path trashFolder = dir / "data" / "Trash";
    RecordingWorkspace workspace;
    FreedesktopTrash trash{trashFolder, [] { return 1'700'000'000.0; }};
    bool unfinished = false;
    std::vector<fs::path> running;
    // Read each time the process callback runs, so it can be set after construction. When true,
    // the system's own process list replaces the made-up one.
    bool useRealProcessList = false;
    int rescans = 0;
    EditionActions actions{{workspace, trash, [this] { return unfinished; },
                            [this] { return useRealProcessList ? runningExecutables() : running; },
                            [this] { ++rescans; }}};
    AppInstallation older;

    Editions() {
        fs::create_directories(applications);
        writeEdition("2023.1", "2023.1.5");
        writeEdition("2024.1", "2024.1.2");
        // This is the record a scan would have left, with the same version and build as the bundle
        // just written. It stays fixed while tests change the disk, which is how the two come to
        // disagree.
        older = AppInstallation::make(std::nullopt, "Tableau 2023.1", std::string(kEditionProductBundleIdentifier),
                                      "2023.1.5", "77", olderPath(), std::nullopt, std::nullopt, std::nullopt,
                                      HomebrewStatus::unknown(), 0, std::nullopt);
    }
    fs::path writeEdition(const std::string& edition, const std::string& version, fs::path root = {}) {
        return test::BundleBuilder(root.empty() ? applications : root)
            .name("Tableau " + edition)
            .bundleIdentifier(std::string(kEditionProductBundleIdentifier))
            .version(version)
            .build("77")
            .write();
    }
    fs::path olderPath() const { return applications / "Tableau 2023.1.app"; }
    // Goes through request and confirmation as a user would. The dialog flag and the remembered
    // edition must be cleared whether the removal succeeds or is refused, so tests of both
    // outcomes use this helper.
    void confirmRemoval() {
        actions.requestRemoval(older);
        EXPECT_TRUE(actions.showEditionRemoval);
        actions.removeOlderEdition();
        EXPECT_FALSE(actions.showEditionRemoval);
        EXPECT_EQ(actions.editionToRemove, std::nullopt);
    }
};

TEST(OlderEditionRemoval, MovesTheBundleToTheTrashAndRescansOnce) {
    Editions e;
    e.actions.requestRemoval(e.older);
    EXPECT_EQ(e.actions.removalMessage(),
              "Only Tableau 2023.1 will be moved to Trash. Your documents and settings will remain. Keep this edition "
              "if you need it for compatibility.");
    e.actions.removeOlderEdition();
    EXPECT_EQ(e.actions.editionActionError, std::nullopt);
    EXPECT_EQ(e.rescans, 1);
    EXPECT_FALSE(fs::exists(e.olderPath()));
    EXPECT_TRUE(fs::exists(e.trashFolder / "files" / "Tableau 2023.1.app" / "Contents" / "Info.plist"));
    const std::string info = read(e.trashFolder / "info" / "Tableau 2023.1.app.trashinfo");
    // The comparison stops before DeletionDate, so it covers the header and the encoded original
    // path but not how the time is written.
    EXPECT_EQ(info.substr(0, info.find("DeletionDate=")),
              "[Trash Info]\nPath=" + FreedesktopTrash::encodePath(e.olderPath().string()) + "\n");
    EXPECT_NE(info.find("Tableau%202023.1.app\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(e.applications / "Tableau 2024.1.app"));

    // Confirming again after the removal was cleared does nothing.
    e.actions.removeOlderEdition();
    EXPECT_EQ(e.rescans, 1);
}

TEST(OlderEditionRemoval, RefusesWhatTheDiskNoLongerConfirms) {
    const std::string refusal(EditionActions::refusalMessage);
    struct Case {
        const char* name;
        std::function<void(Editions&)> arrange;
    };
    // Each case upsets one condition in a fresh fixture that would otherwise allow the removal, so
    // a refusal can be traced to that condition.
    const std::vector<Case> cases = {
        {"an update is unfinished", [](Editions& e) { e.unfinished = true; }},
        {"the Info.plist version changed",
         [](Editions& e) {
             fs::remove_all(e.olderPath());
             e.writeEdition("2023.1", "2023.1.6");
         }},
        {"the bundle is a symbolic link",
         [](Editions& e) {
             // The linked bundle carries the expected identifier and version, so being a link is
             // the one thing left to refuse.
             const fs::path elsewhere = e.dir / "elsewhere";
             fs::create_directories(elsewhere);
             e.writeEdition("2023.1", "2023.1.5", elsewhere);
             fs::remove_all(e.olderPath());
             fs::create_directory_symlink(elsewhere / "Tableau 2023.1.app", e.olderPath());
         }},
        {"the newer edition is gone", [](Editions& e) { fs::remove_all(e.applications / "Tableau 2024.1.app"); }},
        {"a helper runs from inside the bundle",
         [](Editions& e) { e.running = {e.olderPath() / "Contents/Frameworks/Helper.app/Contents/MacOS/Helper"}; }},
    };
    for (const Case& c : cases) {
        Editions e;
        c.arrange(e);
        e.confirmRemoval();
        EXPECT_EQ(e.actions.editionActionError, refusal) << c.name;
        EXPECT_EQ(e.rescans, 0) << c.name;
        // symlink_status does not follow links, so in the link case this checks that the link
        // itself is still in place, not just its target.
        EXPECT_TRUE(fs::exists(fs::symlink_status(e.olderPath()))) << c.name;
        EXPECT_FALSE(fs::exists(e.trashFolder / "files" / "Tableau 2023.1.app")) << c.name;
    }
    // A process of the newer edition, or of a same-named bundle elsewhere, does not block.
    Editions e;
    // Matching is by the full bundle path. The second program sits in a bundle with the same name
    // but in another folder, so comparing names alone would wrongly block the removal.
    e.running = {e.applications / "Tableau 2024.1.app/Contents/MacOS/Tableau 2024.1",
                 e.dir / "Other/Tableau 2023.1.app/Contents/MacOS/Tableau 2023.1"};
    e.confirmRemoval();
    EXPECT_EQ(e.actions.editionActionError, std::nullopt);
    EXPECT_EQ(e.rescans, 1);
}

TEST(OlderEditionRemoval, RefusesWhileAProcessRunsFromTheBundle) {
    Editions e;
    e.useRealProcessList = true;
    const fs::path executable = e.olderPath() / "Contents/MacOS/sleeper";
    // A real copy is needed: with a link, the system would report the path of the original
    // program, which lies outside the bundle.
    fs::copy_file("/bin/sleep", executable, fs::copy_options::overwrite_existing);
    fs::permissions(executable, fs::perms::owner_all);
    pid_t pid = 0;
    std::string program = executable.string();
    char* argv[] = {program.data(), const_cast<char*>("60"), nullptr};
    // The child sleeps for 60 seconds, long enough to be running still when the removal is tried.
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    e.confirmRemoval();
    EXPECT_EQ(e.actions.editionActionError, std::string(EditionActions::refusalMessage));
    EXPECT_TRUE(fs::exists(e.olderPath()));
    kill(pid, SIGKILL);
    // Waiting reaps the child, so it is surely gone from the process list before the second
    // attempt and does not linger as a zombie.
    waitpid(pid, nullptr, 0);

    // Once it has quit, the same steps succeed.
    e.actions.editionActionError.reset();
    e.confirmRemoval();
    EXPECT_EQ(e.actions.editionActionError, std::nullopt);
    EXPECT_EQ(e.rescans, 1);
}

TEST(OlderEditionRemoval, AFailedTrashMoveShowsItsSentenceAndDoesNotRescan) {
    Editions e;
    fs::create_directories(e.trashFolder.parent_path());
    // A plain file now stands where the trash folder belongs, so the folders inside it cannot be
    // created. The parent is made first because the stream would not create it, and the file would
    // then be missing without any error.
    std::ofstream(e.trashFolder) << "not a folder";
    e.confirmRemoval();
    ASSERT_TRUE(e.actions.editionActionError);
    EXPECT_TRUE(e.actions.editionActionError->starts_with("\u201CTableau 2023.1.app\u201D couldn\u2019t be moved to the Trash: "))
        << *e.actions.editionActionError;
    EXPECT_EQ(e.rescans, 0);
    EXPECT_TRUE(fs::exists(e.olderPath()));
}

TEST(OlderEditionRemoval, NoteAndOpenActions) {
    Editions e;
    AppWithUpdate row;
    row.installation = e.older;
    const AppInstallation newer = AppInstallation::make(
        std::nullopt, "Tableau 2024.1", std::string(kEditionProductBundleIdentifier), "2024.1.2", "77",
        e.applications / "Tableau 2024.1.app", std::nullopt, std::nullopt, std::nullopt, HomebrewStatus::unknown(), 0,
        std::nullopt);
    EditionActions::Note note = e.actions.editionsNote(row, newer);
    EXPECT_EQ(note.message,
              "Version 2024.1.2 is installed separately. This older copy is retained, and maintenance updates for its "
              "release line are checked separately.");
    EXPECT_EQ(note.maintenanceUnavailable, std::nullopt);
    EXPECT_TRUE(note.removeEnabled);
    // The payload value is text and counts only when it is exactly "true"; other spellings leave
    // the notice out.
    for (const auto& [value, shown] : std::vector<std::pair<std::string, bool>>{{"true", true}, {"True", false}, {"1", false}}) {
        row.updateInfo = AppUpdateInfo{};
        row.updateInfo->actionPayload["tableauMaintenanceUnavailable"] = value;
        EXPECT_EQ(e.actions.editionsNote(row, newer).maintenanceUnavailable.has_value(), shown) << value;
    }
    e.unfinished = true;
    EXPECT_FALSE(e.actions.editionsNote(row, newer).removeEnabled);

    // Opening compares the record with the bundle on disk first. The newer edition still matches
    // and opens; the older one, rewritten below as 2023.1.6, gives a message and leaves the list
    // of opened bundles at one.
    e.actions.openEditionIfUnchanged(newer);
    EXPECT_EQ(e.workspace.opened, std::vector<fs::path>{newer.installLocation});
    EXPECT_EQ(e.actions.editionActionError, std::nullopt);
    fs::remove_all(e.olderPath());
    e.writeEdition("2023.1", "2023.1.6");  // updated in place since the last scan
    e.actions.openEditionIfUnchanged(e.older);
    EXPECT_EQ(e.actions.editionActionError, std::string(EditionActions::changedMessage));
    EXPECT_EQ(e.workspace.opened.size(), 1u);

    // Cancel clears the edition; asking again names it again.
    e.actions.requestRemoval(e.older);
    e.actions.cancelRemoval();
    EXPECT_EQ(e.actions.editionToRemove, std::nullopt);
    // With no edition remembered, the message falls back to general wording; its first 18
    // characters are enough to tell the two apart.
    EXPECT_EQ(e.actions.removalMessage().substr(0, 18), "Only the older app");
}

TEST(FreedesktopTrash, HomeTrashFromTheEnvironmentAndNameCollisions) {
    EXPECT_EQ(FreedesktopTrash::homeTrashFolder({{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}), fs::path("/x/data/Trash"));
    // A relative XDG_DATA_HOME is ignored, as the base directory specification asks, and the
    // default under HOME is used. With neither variable there is no home trash.
    EXPECT_EQ(FreedesktopTrash::homeTrashFolder({{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}),
              fs::path("/home/u/.local/share/Trash"));
    EXPECT_EQ(FreedesktopTrash::homeTrashFolder({}), std::nullopt);

    test::TempDir dir;
    FreedesktopTrash trash(dir / "Trash");
    const fs::path first = dir.write("a/Note.txt", "one");
    const fs::path second = dir.write("b/Note.txt", "two");
    EXPECT_EQ(trash.trashItem(first), dir / "Trash/files/Note.txt");
    // The number goes before the extension and starts at 2, and the info file takes the same new
    // name, so the two stay paired. Its Path line still holds the original location.
    EXPECT_EQ(trash.trashItem(second), dir / "Trash/files/Note 2.txt");
    EXPECT_EQ(read(dir / "Trash/files/Note 2.txt"), "two");
    EXPECT_NE(read(dir / "Trash/info/Note 2.txt.trashinfo").find("Path=" + FreedesktopTrash::encodePath(second.string())),
              std::string::npos);
    // Slashes stay as separators, the percent sign becomes %25, and é is encoded byte by byte from
    // its UTF-8 form, giving %C3%A9.
    EXPECT_EQ(FreedesktopTrash::encodePath("/a b/%é"), "/a%20b/%25%C3%A9");
    EXPECT_FALSE(trash.trashItem(dir / "missing"));
    // The trash folder is open to its owner alone; the mask leaves out special bits such as
    // setgid, which are not part of this check.
    EXPECT_EQ((fs::status(dir / "Trash").permissions() & fs::perms::all), fs::perms::owner_all);
}

}  // namespace
}  // namespace tandrel
