// An update from the program itself into an application folder only root may change: the real
// helper daemon runs as root, the real Tandrel program from the build's signed bundle runs as an
// administrator who is not root (told where the helper listens through its environment), and the
// program's own launch entry presses Update on the application, as the window's button does. The
// feed and the EdDSA-signed archive come from a local HTTPS server under their real host names.
//
// Root-owned folder inside the helper's application folders: the program's own copy and moves
// fail, the helper stages the new copy and makes the moves; the bundle ends as the new version,
// root's and closed to the user, the old one kept as its backup, the history records the update.
// Root-owned folder outside them: the helper refuses, the update fails with a sentence that says
// so, and the installed application is untouched.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "RealWardkeep.h"
#include "base/Crypto.h"
#include "platform/ProgramLocation.h"
#include "platform/UserDefaults.h"
#include "settings/PreferencesStore.h"
#include "support/BundleBuilder.h"
#include "support/Eventually.h"
#include "support/LocalHttpServer.h"
#include "support/ProgramEnvironment.h"
#include "support/TestSigningKey.h"
#include "support/ZipArchiveWriter.h"

namespace tandrel {
namespace {

#ifdef TANDREL_BUNDLE

namespace fs = std::filesystem;
using test::RealWardkeep;

constexpr const char* kEditor = "com.example.editor";
constexpr auto kProgramBound = std::chrono::seconds(240);

fs::path writeEditor(const fs::path& folder, const std::string& version, const std::string& publicKey) {
    return test::BundleBuilder(folder)
        .name("Editor")
        .bundleIdentifier(kEditor)
        .version(version)
        .build(version)
        .executable("Editor", {"x86_64", "arm64"})
        .file("Contents/Resources/notes.txt", "notes of " + version)
        .extra("SUFeedURL", "https://feeds.example.com/editor.xml")
        .extra("SUPublicEDKey", publicKey)
        .extra("LSMinimumSystemVersion", "11.0")
        .write();
}

// The bundle's tree as a ZIP archive whose single top-level entry is the bundle.
std::string zipOf(const fs::path& bundle) {
    std::vector<test::ZipMember> members{test::ZipMember::directory(bundle.filename().string() + "/")};
    for (auto it = fs::recursive_directory_iterator(bundle); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = (bundle.filename() / fs::relative(it->path(), bundle)).generic_string();
        if (it->is_directory()) {
            members.push_back(test::ZipMember::directory(name + "/"));
            continue;
        }
        auto member = test::ZipMember::file(name, test::readFile(it->path()));
        if ((fs::status(it->path()).permissions() & fs::perms::owner_exec) != fs::perms::none) member.unixMode = 0100755;
        members.push_back(std::move(member));
    }
    return test::writeZipArchive(members);
}

std::string version(const fs::path& bundle) {
    const std::string plist = test::readFile(bundle / "Contents/Info.plist");
    const std::size_t key = plist.find("<key>CFBundleShortVersionString</key>");
    const std::size_t start = plist.find("<string>", key);
    const std::size_t end = plist.find("</string>", start);
    if (key == std::string::npos || start == std::string::npos || end == std::string::npos) return {};
    return plist.substr(start + 8, end - start - 8);
}

// Every entry of the tree belongs to root and nobody else may write it.
std::vector<std::string> notClosedToTheUser(const fs::path& bundle) {
    std::vector<std::string> open;
    auto check = [&](const fs::path& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || info.st_uid != 0 || (info.st_mode & 022) != 0) open.push_back(path.string());
    };
    check(bundle);
    for (auto it = fs::recursive_directory_iterator(bundle); it != fs::recursive_directory_iterator(); ++it) check(it->path());
    return open;
}

std::vector<fs::path> entriesStartingWith(const fs::path& folder, const std::string& prefix) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    return found;
}

struct UpdateThroughHelper : ::testing::Test {
    RealWardkeep daemon;
    test::TestSigningKey key;
    std::string publicKey = base64Encode(key.rawPublicKey());
    test::LocalHttpServer server{test::LocalHttpServer::Options{
        {"feeds.example.com", "downloads.example.com", "releases.tandrel.invalid"}}};
    fs::path home = daemon.folder() / "home";
    pid_t pid = -1;
    int launches = 0;

    ~UpdateThroughHelper() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // A root-owned folder (root:root 0755) holding Editor 1.0, and 1.1 offered by its feed.
    fs::path installEditorIn(const fs::path& folder) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms(0755));
        const fs::path installed = writeEditor(folder, "1.0", publicKey);
        offer("1.1");
        return installed;
    }

    // The feed offers `version` (a minor step: a major one would first ask for a licence review).
    void offer(const std::string& version) {
        const fs::path next = writeEditor(daemon.folder() / ("release-" + version), version, publicKey);
        const std::string archive = zipOf(next);
        const std::string file = "/editor-" + version + ".zip";
        server.route("GET", file, test::CannedResponse::text(archive).withContentType("application/zip"));
        const std::string feed =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n"
            "<channel><title>Editor</title>\n<item><title>Editor " + version + "</title>"
            "<pubDate>Mon, 07 Dec 2026 10:00:00 +0000</pubDate>\n"
            "<sparkle:version>" + version + "</sparkle:version><sparkle:shortVersionString>" + version +
            "</sparkle:shortVersionString>\n"
            "<enclosure url=\"https://downloads.example.com" + file + "\" length=\"" + std::to_string(archive.size()) +
            "\" type=\"application/octet-stream\" sparkle:edSignature=\"" + base64Encode(key.sign(archive)) + "\"/>\n"
            "</item></channel></rss>\n";
        server.route("GET", "/editor.xml", test::CannedResponse::text(feed).withContentType("application/xml"));
    }

    // The user's home, its settings (first run done, no Homebrew or App Store) and its private
    // runtime folder, all the client user's.
    void prepareHome() {
        fs::create_directories(home / ".config/Tandrel");
        fs::create_directories(home / "run");
        std::ofstream(home / ".config/Tandrel/com.tandrel.pro.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
               "<key>hasCompletedOnboarding</key><true/>\n<key>enableHomebrew</key><false/>\n"
               "<key>enableAppStore</key><false/>\n</dict></plist>\n";
        // The server's certificate authority, where the user can read it.
        fs::copy_file(*server.clientConfig().caFile, daemon.folder() / "ca.pem");
        fs::permissions(daemon.folder() / "ca.pem", fs::perms(0644));
        for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it)
            ASSERT_EQ(::lchown(it->path().c_str(), daemon.clientUid(), daemon.clientGid()), 0);
        ASSERT_EQ(::chown(home.c_str(), daemon.clientUid(), daemon.clientGid()), 0);
        fs::permissions(home, fs::perms(0700));
        fs::permissions(home / "run", fs::perms(0700));
    }

    // The program from the build's signed bundle, as the client user with that user's groups,
    // scanning `folder` and updating Editor at once.
    void startProgram(const fs::path& folder) {
        const auto config = server.clientConfig();
        std::vector<std::string> environment = test::programHomeEnvironment(home);
        environment.insert(environment.end(), {
            "PATH=/usr/bin:/bin",
            "LANG=C.UTF-8",
            "QT_QPA_PLATFORM=offscreen",
            "TANDREL_HTTP_CA_FILE=" + (daemon.folder() / "ca.pem").string(),
            "TANDREL_HTTP_CONNECT_TO=" + test::connectToVariable(config),
            "TANDREL_WARDKEEP_SOCKET=" + daemon.socketPath().string(),
        });
        const std::string program = daemon.reachableByClient(fs::path(TANDREL_BUNDLE) / "Contents/MacOS/Tandrel");
        std::vector<std::string> arguments = {program, "--add-scan-folder", folder.string(), "--test-update", kEditor};
        std::vector<char*> argv, envp;
        for (auto& argument : arguments) argv.push_back(argument.data());
        for (auto& entry : environment) envp.push_back(entry.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        std::vector<gid_t> groups(64);
        int count = static_cast<int>(groups.size());
        const bool privileged = daemon.privileged();
        if (privileged) {
            const passwd* user = ::getpwuid(daemon.clientUid());
            ASSERT_NE(user, nullptr);
            ASSERT_GE(::getgrouplist(user->pw_name, daemon.clientGid(), groups.data(), &count), 0);
        }
        const int output = ::open((daemon.folder() / "program.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(output, 0);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(output, 1);
            ::dup2(output, 2);
            if (privileged && (::setgroups(static_cast<std::size_t>(count), groups.data()) != 0 ||
                               ::setgid(daemon.clientGid()) != 0 || ::setuid(daemon.clientUid()) != 0))
                ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(output);
        ASSERT_GT(pid, 0);
    }

    // One launch that updates Editor in `folder`, through to its ending and a clean quit.
    // The log is the launch's own: an earlier launch's files are moved out of its folder first.
    std::string launchOnce(const fs::path& folder) {
        const fs::path logs = home / ".local/state/Tandrel/Logs";
        const fs::path earlier = daemon.folder() / "earlier-logs";
        fs::create_directories(earlier);
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(logs, error))
            fs::rename(entry.path(), earlier / (std::to_string(launches) + "-" + entry.path().filename().string()));
        ++launches;
        startProgram(folder);
        if (pid <= 0) return "not started";
        const std::string ending = awaitEnding();
        if (!endProgram()) return "did not quit cleanly after: " + ending;
        return ending;
    }

    std::string log() const {
        std::string text;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(home / ".local/state/Tandrel/Logs", error))
            text += test::readFile(entry.path());
        return text;
    }
    std::string diagnostics() const {
        return "--- program log\n" + log() + "--- program output\n" + test::readFile(daemon.folder() / "program.out") +
               "--- helper log\n" + daemon.log();
    }

    // Waits for the update's ending in the program's log: the success line or the line of its
    // failure (or of the launch entry finding nothing to update), answered whole.
    std::string awaitEnding() {
        std::string found;
        test::eventually(
            [&] {
                const std::string text = log();
                for (const char* marker : {"Update completed successfully", "ERROR [UpdateOperation]",
                                           "No update available for", "No update path was given; nothing is installed"}) {
                    const std::size_t at = text.find(marker);
                    if (at == std::string::npos) continue;
                    found = text.substr(at, text.find('\n', at) - at);
                    return true;
                }
                return false;
            },
            kProgramBound);
        return found;
    }

    // SIGTERM ends the program as its Quit does, its settings written.
    bool endProgram() {
        if (::kill(pid, SIGTERM) != 0) return false;
        int status = 0;
        const bool ended = test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kProgramBound);
        if (ended) pid = -1;
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // The stored history, read from a copy of the user's settings (the settings are read only from
    // a file of the reading user).
    std::vector<UpdateHistoryEntry> history() const {
        const fs::path copy = daemon.folder() / "settings";
        fs::create_directories(copy);
        fs::copy_file(home / ".config/Tandrel/com.tandrel.pro.plist", copy / "com.tandrel.pro.plist",
                      fs::copy_options::overwrite_existing);
        return PreferencesStore::loadUpdateHistory(UserDefaults(copy, "com.tandrel.pro"));
    }
};

TEST_F(UpdateThroughHelper, UpdateReplacesABundleInARootOwnedApplicationFolderThroughTheHelper) {
    if (!daemon.privileged()) GTEST_SKIP() << "needs root: the helper runs as root and the program as another user";
    const fs::path applications = daemon.root() / "Applications";
    const fs::path editor = installEditorIn(applications);
    const std::string oldExecutable = test::readFile(editor / "Contents/MacOS/Editor");
    // The user cannot change the folder or the bundle on their own.
    ASSERT_TRUE(notClosedToTheUser(editor).empty());
    daemon.start();
    prepareHome();
    startProgram(applications);
    const pid_t program = pid;

    ASSERT_EQ(awaitEnding(), "Update completed successfully") << diagnostics();
    ASSERT_TRUE(endProgram()) << diagnostics();

    EXPECT_EQ(version(editor), "1.1");
    EXPECT_EQ(test::readFile(editor / "Contents/Resources/notes.txt"), "notes of 1.1");
    EXPECT_EQ(notClosedToTheUser(editor), std::vector<std::string>{}) << "the new bundle must stay root's";
    struct stat info {};
    ASSERT_EQ(::stat(editor.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u) << "everybody may still open it";
    // The old version is kept whole as the update's backup beside it; no staging copy is left.
    const auto backups = entriesStartingWith(applications, ".Editor.tandrel-last-known-good");
    ASSERT_EQ(backups.size(), 1u) << diagnostics();
    EXPECT_EQ(version(backups.front()), "1.0");
    EXPECT_EQ(test::readFile(backups.front() / "Contents/MacOS/Editor"), oldExecutable);
    EXPECT_EQ(notClosedToTheUser(backups.front()), std::vector<std::string>{});
    EXPECT_EQ(entriesStartingWith(applications, ".tandrel-staging-"), std::vector<fs::path>{});

    // The helper served the program itself and staged the copy with its ditto; the moves leave no
    // line of their own, but only root could make them in this folder.
    const std::string helperLog = daemon.log();
    EXPECT_NE(helperLog.find("Accepted connection (PID " + std::to_string(program) + ","), std::string::npos) << helperLog;
    EXPECT_NE(helperLog.find(": " + ProgramLocation::current().tool("ditto").string() + "\n"), std::string::npos) << helperLog;
    EXPECT_EQ(helperLog.find("exited with code 1"), std::string::npos) << helperLog;
    EXPECT_EQ(helperLog.find("ERROR"), std::string::npos) << helperLog;

    const auto entries = history();
    ASSERT_EQ(entries.size(), 1u) << diagnostics();
    EXPECT_EQ(entries.front().bundleIdentifier, kEditor);
    EXPECT_EQ(entries.front().fromVersion, "1.0");
    EXPECT_EQ(entries.front().toVersion, "1.1");
}

TEST_F(UpdateThroughHelper, AFolderOutsideTheHelpersApplicationFoldersFailsTheUpdateAndKeepsTheBundle) {
    if (!daemon.privileged()) GTEST_SKIP() << "needs root: the helper runs as root and the program as another user";
    // Root's, but not among the folders the helper may change.
    const fs::path elsewhere = daemon.folder() / "root" / "Elsewhere";
    const fs::path editor = installEditorIn(elsewhere);
    const std::string before = test::readFile(editor / "Contents/MacOS/Editor");
    daemon.start();
    prepareHome();
    startProgram(elsewhere);

    const std::string ending = awaitEnding();
    EXPECT_EQ(ending, "ERROR [UpdateOperation] Installation failed: Tandrel's secure helper could not stage the "
                      "application. Nothing was installed.")
        << diagnostics();
    ASSERT_TRUE(endProgram()) << diagnostics();
    // The helper was asked, and refused before it ran anything.
    EXPECT_NE(daemon.log().find("Accepted connection"), std::string::npos) << daemon.log();
    EXPECT_EQ(daemon.log().find("Started process"), std::string::npos) << daemon.log();
    EXPECT_EQ(version(editor), "1.0");
    EXPECT_EQ(test::readFile(editor / "Contents/MacOS/Editor"), before);
    EXPECT_EQ(notClosedToTheUser(editor), std::vector<std::string>{});
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1) << "nothing was added beside it";
    EXPECT_EQ(history(), std::vector<UpdateHistoryEntry>{});
}

// What recovery or the installer keeps aside in a root-owned folder goes there through the helper:
// the program can neither rename nor remove anything in it on its own. Each case ends with the
// next update installed and the earlier copy whole under its kept name.
struct KeptAside : UpdateThroughHelper {
    fs::path applications = daemon.root() / "Applications";
    fs::path editor;
    fs::path journal = home / ".local/share/Tandrel/UpdateTransactions/v1";

    void SetUp() override {
        if (!daemon.privileged()) GTEST_SKIP() << "needs root: the helper runs as root and the program as another user";
        editor = installEditorIn(applications);
        daemon.start();
        prepareHome();
    }

    std::vector<fs::path> kept() const { return entriesStartingWith(applications, ".Editor.tandrel-kept-"); }
    std::vector<fs::path> records() const {
        std::vector<fs::path> found;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(journal, error))
            if (entry.path().extension() == ".json") found.push_back(entry.path());
        return found;
    }
    // The update installed `installed` and recovery left nothing held.
    void expectInstalled(const std::string& installed) {
        EXPECT_EQ(version(editor), installed);
        EXPECT_EQ(notClosedToTheUser(editor), std::vector<std::string>{});
        const std::string text = log();
        EXPECT_EQ(text.find("recovery requires attention"), std::string::npos) << diagnostics();
        EXPECT_EQ(text.find("exit 78"), std::string::npos) << diagnostics();
        EXPECT_EQ(entriesStartingWith(applications, ".tandrel-staging-"), std::vector<fs::path>{});
    }
};

TEST_F(KeptAside, AnApplicationChangedAfterAnUpdateIsSettledAtTheNextLaunchAndTheNextUpdateInstalls) {
    ASSERT_EQ(launchOnce(applications), "Update completed successfully") << diagnostics();
    ASSERT_EQ(records().size(), 1u) << "the update keeps its record while its backup is retained";
    // An administrator's copy of another version takes the application's place.
    fs::remove_all(editor);
    writeEditor(applications, "1.0.5", publicKey);

    ASSERT_EQ(launchOnce(applications), "Update completed successfully") << diagnostics();
    expectInstalled("1.1");
    const auto aside = kept();
    ASSERT_EQ(aside.size(), 1u) << diagnostics();
    EXPECT_EQ(version(aside.front()), "1.0") << "the first update's backup, whole";
    EXPECT_EQ(notClosedToTheUser(aside.front()), std::vector<std::string>{});
    EXPECT_NE(log().find("changed after an update Tandrel made"), std::string::npos) << diagnostics();
    // The second update's own backup holds the administrator's copy; only its record is left.
    const auto backups = entriesStartingWith(applications, ".Editor.tandrel-last-known-good");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(version(backups.front()), "1.0.5");
    EXPECT_EQ(records().size(), 1u);
}

TEST_F(KeptAside, ABackupWithoutItsRecordIsKeptAsideAndTheUpdateInstalls) {
    // An earlier backup whose record is gone (an older version, root's like the folder).
    fs::copy(writeEditor(daemon.folder() / "older", "0.9", publicKey), applications / ".Editor.tandrel-last-known-good.app",
             fs::copy_options::recursive);

    ASSERT_EQ(launchOnce(applications), "Update completed successfully") << diagnostics();
    expectInstalled("1.1");
    const auto aside = kept();
    ASSERT_EQ(aside.size(), 1u) << diagnostics();
    EXPECT_EQ(version(aside.front()), "0.9");
    EXPECT_NE(log().find("without its recovery record and kept it at " + aside.front().string()), std::string::npos)
        << diagnostics();
    const auto backups = entriesStartingWith(applications, ".Editor.tandrel-last-known-good");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(version(backups.front()), "1.0");
}

TEST_F(KeptAside, AQuarantinedRecordsBackupIsKeptAsideAndTheNextUpdateInstalls) {
    ASSERT_EQ(launchOnce(applications), "Update completed successfully") << diagnostics();
    const auto stored = records();
    ASSERT_EQ(stored.size(), 1u);
    // The record no longer matches its seal: it still reads, but it is no longer trusted.
    std::string text = test::readFile(stored.front());
    const std::size_t seal = text.find("\"recordSHA256\":\"");
    ASSERT_NE(seal, std::string::npos) << text;
    char& digit = text[seal + 16];
    digit = digit == '0' ? '1' : '0';
    std::ofstream(stored.front(), std::ios::trunc) << text;
    offer("1.2");

    ASSERT_EQ(launchOnce(applications), "Update completed successfully") << diagnostics();
    expectInstalled("1.2");
    const auto aside = kept();
    ASSERT_EQ(aside.size(), 1u) << diagnostics();
    EXPECT_EQ(version(aside.front()), "1.0");
    EXPECT_NE(log().find("Its last-known-good backup is kept at " + aside.front().string()), std::string::npos)
        << diagnostics();
    const auto backups = entriesStartingWith(applications, ".Editor.tandrel-last-known-good");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(version(backups.front()), "1.1");
}

#endif

}  // namespace
}  // namespace tandrel
