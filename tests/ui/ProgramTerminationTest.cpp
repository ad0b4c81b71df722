// The program ends on SIGTERM, and on its Quit command, in every state: with the first-run sheet
// open (which refuses to close), while a check run waits for a feed, and while an update waits for
// its download. The real program runs offscreen in a throwaway home folder, against a local HTTPS
// server whose held answers keep the work in flight; each case waits for the sign that the state
// has been reached before it sends the signal.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <iterator>
#include <map>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <random>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/Dates.h"
#include "model/InstalledAppFingerprint.h"
#include "recovery/DurableUpdateTransactionJournal.h"
#include "support/BundleBuilder.h"
#include "support/Eventually.h"
#include "support/KernelFeatures.h"
#include "support/LocalHttpServer.h"
#include "support/ProgramEnvironment.h"
#include "support/TempDir.h"
#include "ui/shell/QtApplicationControl.h"
#include "ui/shell/SingleInstance.h"
#include "ui/shell/TerminationSignals.h"

extern char** environ;

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// A program that has not ended this long after SIGTERM never will: the bound only turns a hang
// into a failure, it is not a deadline the program races.
constexpr auto kEndBound = std::chrono::seconds(120);
// Start-up, the first scan and the first check run, on a loaded machine.
constexpr auto kStateBound = std::chrono::seconds(120);

// The feed's and the archive's signing key never matter here: the download is held before anything
// is verified. Base64 of 32 and 64 bytes.
constexpr const char* kPublicKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kSignature =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==";

std::string feed(const std::string& newest) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n"
           "<channel><title>Held</title>\n<item><title>Held " + newest + "</title>"
           "<pubDate>Mon, 07 Dec 2026 10:00:00 +0000</pubDate>\n"
           "<sparkle:version>" + newest + "</sparkle:version><sparkle:shortVersionString>" + newest +
           "</sparkle:shortVersionString>\n"
           "<enclosure url=\"https://downloads.example.com/held-" + newest + ".zip\" length=\"4096\""
           " type=\"application/octet-stream\" sparkle:edSignature=\"" + std::string(kSignature) + "\"/>\n"
           "</item></channel></rss>\n";
}

struct ProgramRun : ::testing::Test {
    test::TempDir dir{"tandrel-termination"};
    std::shared_ptr<test::ResponseGate> gate = std::make_shared<test::ResponseGate>();
    static constexpr const char* kUnresolvedHost = "feeds.lookup-hangs.example";
    test::LocalHttpServer server{test::LocalHttpServer::Options{
        {"feeds.example.com", "downloads.example.com", "releases.tandrel.invalid"}}};
    std::filesystem::path home = dir / "home";
    pid_t pid = -1;
    std::string display;  // an X display to run on (":N"); none: offscreen
    bool withRuntimeFolder = true;  // XDG_RUNTIME_DIR set, as in a login session
    std::filesystem::path output;   // where the program's standard output and error go (none: inherited)

    ProgramRun() {
        std::filesystem::create_directories(home / "run");
        std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
        test::BundleBuilder(dir / "library")
            .name("Held")
            .bundleIdentifier("com.example.held")
            .version("1.0")
            .build("1.0")
            .executable("Held", {"x86_64", "arm64"})
            .extra("SUFeedURL", "https://feeds.example.com/held.xml")
            .extra("SUPublicEDKey", kPublicKey)
            .write();
    }
    ~ProgramRun() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        gate->open();
    }

    // The program's settings; its scan folders are the test's own (the library below and the home's
    // Applications folder), never the machine's shared application folder.
    void settings(bool completedOnboarding) {
        std::filesystem::create_directories(home / ".config/Tandrel");
        const QByteArray scanFolders =
            QByteArray::fromStdString("[\"file://" + (home / "Applications").string() + "\"]").toBase64();
        std::ofstream(home / ".config/Tandrel/com.tandrel.pro.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
            << "<key>hasCompletedOnboarding</key>" << (completedOnboarding ? "<true/>" : "<false/>") << "\n"
            << "<key>scanPaths</key><data>" << scanFolders.toStdString() << "</data>\n"
            << "<key>enableHomebrew</key><false/>\n<key>enableAppStore</key><false/>\n</dict></plist>\n";
    }

    void start(std::vector<std::string> extraArguments = {}) { pid = spawn(std::move(extraArguments)); }

    // Starts the program; with `resolverConfiguration`, in a mount namespace of its own whose
    // /etc/resolv.conf is that file (root only).
    pid_t spawn(std::vector<std::string> extraArguments = {}, const std::filesystem::path& resolverConfiguration = {}) {
        const auto config = server.clientConfig();
        // With the silent name server, the unresolved feed's name is looked up (its entry, first,
        // connects to the name itself); every other name reaches the local server.
        const std::string connectTo =
            (resolverConfiguration.empty() ? "" : std::string(kUnresolvedHost) + ":443:" + kUnresolvedHost + ":443,") +
            test::connectToVariable(config);
        std::vector<std::string> environment = test::programHomeEnvironment(home);
        environment.insert(environment.end(), {
            display.empty() ? "QT_QPA_PLATFORM=offscreen" : "QT_QPA_PLATFORM=xcb",
            "DISPLAY=" + display,
            "TANDREL_HTTP_CA_FILE=" + *config.caFile,
            "TANDREL_HTTP_CONNECT_TO=" + connectTo,
        });
        if (!withRuntimeFolder) std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("XDG_RUNTIME_DIR="); });
        // The search path, and the sanitizers' options of the preset the tests run under.
        for (const char* name : {"PATH", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
        std::vector<std::string> arguments = {TANDREL_PROGRAM, "--add-scan-folder", (dir / "library").string()};
        arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
        std::string executable = TANDREL_PROGRAM;
        if (!resolverConfiguration.empty()) {
            // unshare replaces itself with the shell, and the shell with the program: one process.
            executable = "/usr/bin/unshare";
            arguments.insert(arguments.begin(), {executable, "--mount", "--propagation", "private", "/bin/sh", "-c",
                                                 "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                                                 resolverConfiguration.string()});
        }
        std::vector<char*> argv, envp;
        for (auto& argument : arguments) argv.push_back(argument.data());
        for (auto& entry : environment) envp.push_back(entry.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        pid_t started = -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!output.empty()) {
            posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        }
        EXPECT_EQ(::posix_spawn(&started, executable.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        return started;
    }

    std::string log() const {
        std::string text;
        std::error_code error;
        const auto folder = home / ".local/state/Tandrel/Logs";
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            std::ifstream in(entry.path());
            text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return text;
    }
    bool requested(const std::string& host, const std::string& path) const {
        for (const auto& request : server.requests())
            if (request.host() == host && request.path == path && request.method == "GET") return true;
        return false;
    }
    bool running() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

    // An application whose feed's server name is looked up through the silent name server.
    void addUnresolvedApplication() {
        test::BundleBuilder(dir / "library")
            .name("Unresolved")
            .bundleIdentifier("com.example.unresolved")
            .version("1.0")
            .build("1.0")
            .executable("Unresolved", {"x86_64", "arm64"})
            .extra("SUFeedURL", "https://" + std::string(kUnresolvedHost) + "/unresolved.xml")
            .extra("SUPublicEDKey", kPublicKey)
            .write();
    }

    // Sends SIGTERM and answers whether the program ended on its own, with status 0.
    bool endsOnSigterm() {
        if (::kill(pid, SIGTERM) != 0) return false;
        int status = 0;
        const bool ended = test::eventually(
            [&] {
                const pid_t done = ::waitpid(pid, &status, WNOHANG);
                return done == pid;
            },
            kEndBound);
        if (!ended) return false;
        pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

TEST_F(ProgramRun, SigtermEndsTheFirstRunWithItsSheetOpen) {
    server.route("GET", "/held.xml", test::CannedResponse::text(feed("1.0")).withContentType("application/xml"));
    settings(false);
    start();
    // The sheet opens with the main window; the first check run finishing is the sign that the
    // program sits in its first run with nothing else going on.
    ASSERT_TRUE(test::eventually([&] { return log().find("finished cancelled=false") != std::string::npos; }, kStateBound))
        << log();
    ASSERT_TRUE(running());
    EXPECT_TRUE(endsOnSigterm()) << log();
}

TEST_F(ProgramRun, SigtermEndsTheProgramWhileACheckRunWaitsForAFeed) {
    server.route("GET", "/held.xml",
                 test::CannedResponse::text(feed("2.0")).withContentType("application/xml").withHold(0, gate));
    settings(true);
    start();
    ASSERT_TRUE(test::eventually([&] { return requested("feeds.example.com", "/held.xml"); }, kStateBound)) << log();
    ASSERT_TRUE(running());
    EXPECT_TRUE(endsOnSigterm()) << log();
}

TEST_F(ProgramRun, SigtermEndsTheProgramWhileAnUpdateWaitsForItsDownload) {
    // A minor version: a major one would first ask for a licence review.
    server.route("GET", "/held.xml", test::CannedResponse::text(feed("1.1")).withContentType("application/xml"));
    server.route("GET", "/held-1.1.zip",
                 test::CannedResponse::text(std::string(4096, 'x')).withContentType("application/zip").withHold(0, gate));
    settings(true);
    start({"--test-update", "com.example.held"});
    ASSERT_TRUE(test::eventually([&] { return requested("downloads.example.com", "/held-1.1.zip"); }, kStateBound))
        << log();
    ASSERT_TRUE(running());
    EXPECT_TRUE(endsOnSigterm()) << log();
}

// Lines of the log that contain `text`.
std::size_t occurrences(const std::string& log, const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
}

// One program per journal: a launch from a session without a runtime folder (a shell from "su -",
// ssh without a login session, cron) for the same home is served by the program already running
// on that journal, and start-up recovery runs once.
TEST_F(ProgramRun, ALaunchWithoutARuntimeFolderIsServedByTheProgramOnTheSameJournal) {
    server.route("GET", "/held.xml", test::CannedResponse::text(feed("1.0")).withContentType("application/xml"));
    settings(true);
    start();
    constexpr const char* kInspected = "Recovery inspection finished";
    ASSERT_TRUE(test::eventually([&] { return log().find(kInspected) != std::string::npos; }, kStateBound)) << log();

    withRuntimeFolder = false;
    pid_t second = spawn();
    ASSERT_GT(second, 0);
    int secondStatus = 0;
    // Served (it ends) or running on its own (its recovery inspects the journal a second time).
    ASSERT_TRUE(test::eventually(
        [&] { return ::waitpid(second, &secondStatus, WNOHANG) == second || occurrences(log(), kInspected) > 1; },
        kStateBound));
    const bool ended = ::waitpid(second, nullptr, WNOHANG) != 0 || WIFEXITED(secondStatus);
    if (!ended || occurrences(log(), kInspected) > 1) {
        ::kill(second, SIGKILL);
        ::waitpid(second, nullptr, 0);
    }
    EXPECT_EQ(occurrences(log(), kInspected), 1u) << log();
    EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 0) << "wait status " << secondStatus;
    ASSERT_TRUE(running());
    EXPECT_TRUE(endsOnSigterm()) << log();
}

// One program per journal whatever the folders are: an update cut short after the original went
// to its backup name, then two launches at once, with the data folder a symbolic link to another
// place (a dot-file manager's layout), with a home folder whose path is too long for a socket
// address beside the journal, each with the second launch from a session without a runtime folder
// too; and with a temporary folder that cannot be used: the runtime folder's "tandrel" a link,
// a runtime folder of another user's (a shell from "su" without "-"), a temporary folder under the
// caches left by a launch as another user.
// One program runs, the other is served and ends; start-up recovery inspects the journal once and
// puts the application back once.
TEST_F(ProgramRun, TwoLaunchesOverAnUpdateCutShortRecoverOnceWhateverTheFoldersAre) {
    server.route("GET", "/held.xml", test::CannedResponse::text(feed("1.0")).withContentType("application/xml"));
    constexpr const char* kInspected = "Recovery inspection finished";
    enum class Temporary { usable, runtimeLinked, runtimeOfAnotherUser, cacheOfAnotherUser };
    struct Case {
        const char* name;
        std::string homeName;
        bool linkedDataFolder = false;
        bool secondWithoutRuntimeFolder = false;
        Temporary temporary = Temporary::usable;
    };
    const std::vector<Case> cases{
        {"a linked data folder", "linked", true, false},
        {"a long home path, the second launch without a runtime folder", "long-" + std::string(70, 'h'), false, true},
        {"a linked data folder, the second launch without a runtime folder", "linked-su", true, true},
        {"the runtime folder's tandrel a link", "runtime-link", false, false, Temporary::runtimeLinked},
        {"another user's runtime folder", "runtime-other", false, false, Temporary::runtimeOfAnotherUser},
        {"another user's runtime folder, the second launch without one", "runtime-other-su", false, true,
         Temporary::runtimeOfAnotherUser},
        {"another user's temporary folder in the caches, no runtime folder", "cache-other", false, true,
         Temporary::cacheOfAnotherUser},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        home = dir / c.homeName;
        std::filesystem::create_directories(home / "run");
        std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
        if (c.linkedDataFolder) {
            const std::filesystem::path kept = dir / ("dotfiles-" + c.homeName) / "Tandrel";
            std::filesystem::create_directories(kept);
            std::filesystem::permissions(kept.parent_path(), std::filesystem::perms::owner_all);
            std::filesystem::permissions(kept, std::filesystem::perms::owner_all);
            std::filesystem::create_directories(home / ".local/share");
            std::filesystem::create_directory_symlink(kept, home / ".local/share/Tandrel");
        }
        // Another user's folder: one this user cannot write to stands in for it without root.
        auto ofAnotherUser = [](const std::filesystem::path& folder) {
            std::filesystem::create_directories(folder);
            if (::getuid() == 0) {
                ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
                std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
            } else {
                std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
            }
        };
        switch (c.temporary) {
            case Temporary::usable: break;
            case Temporary::runtimeLinked:
                std::filesystem::create_directories(dir / ("elsewhere-" + c.homeName));
                std::filesystem::create_directory_symlink(dir / ("elsewhere-" + c.homeName), home / "run/tandrel");
                break;
            case Temporary::runtimeOfAnotherUser:
                // With the folder that user's own program made in it (root could make one beside).
                std::filesystem::remove_all(home / "run");
                if (::getuid() == 0) ofAnotherUser(home / "run/tandrel");
                ofAnotherUser(home / "run");
                break;
            case Temporary::cacheOfAnotherUser: ofAnotherUser(home / ".cache/Tandrel/tmp"); break;
        }
        settings(true);
        // The update cut short: the original at its backup name, nothing at the target.
        const std::filesystem::path applications = home / "Applications";
        const std::filesystem::path target = applications / "Kept.app";
        const std::filesystem::path backup = applications / ".Kept.tandrel-last-known-good.app";
        test::BundleBuilder(applications)
            .name("Kept")
            .bundleIdentifier("com.example.kept")
            .version("1.0")
            .build("1.0")
            .executable("Kept", {"x86_64", "arm64"})
            .write();
        const auto fingerprint = InstalledAppFingerprint::capture(target);
        ASSERT_TRUE(fingerprint.has_value());
        std::filesystem::rename(target, backup);
        DurableUpdateTransactionJournal journal(
            DurableUpdateTransactionJournal::defaultRootDirectory(home / ".local/share/Tandrel"));
        UpdateTransactionRecord record;
        record.operationID = Uuid::random();
        record.source = SourceIdentifier::sparkle();
        record.candidateID = Uuid::random();
        record.candidateFingerprint = {std::string(64, 'c')};
        record.targetPath = std::filesystem::weakly_canonical(target).string();
        record.originalFingerprint = *fingerprint;
        record.expectedIdentity = {"com.example.kept", std::nullopt, "2.0", std::nullopt};
        record.phase = DurableTransactionPhase::originalBackedUp;
        record.backupPath = std::filesystem::weakly_canonical(backup).string();
        record.startedAt = record.updatedAt = nowSince1970();
        ASSERT_TRUE(journal.save(record).has_value());

        withRuntimeFolder = c.temporary != Temporary::cacheOfAnotherUser;
        pid = spawn();
        if (c.secondWithoutRuntimeFolder) withRuntimeFolder = false;
        pid_t second = spawn();
        ASSERT_GT(pid, 0);
        ASSERT_GT(second, 0);
        int firstStatus = 0, secondStatus = 0;
        bool firstEnded = false, secondEnded = false;
        auto reap = [&] {
            if (!firstEnded) firstEnded = ::waitpid(pid, &firstStatus, WNOHANG) == pid;
            if (!secondEnded) secondEnded = ::waitpid(second, &secondStatus, WNOHANG) == second;
        };
        // One of them is served and ends, once the other has inspected the journal; or both
        // inspect it.
        ASSERT_TRUE(test::eventually(
            [&] {
                reap();
                const std::size_t inspections = occurrences(log(), kInspected);
                return inspections > 1 || ((firstEnded || secondEnded) && inspections == 1);
            },
            kStateBound))
            << log();
        EXPECT_EQ(occurrences(log(), kInspected), 1u) << log();
        EXPECT_NE(firstEnded, secondEnded);
        const int servedStatus = firstEnded ? firstStatus : secondStatus;
        EXPECT_TRUE(WIFEXITED(servedStatus) && WEXITSTATUS(servedStatus) == 0) << "wait status " << servedStatus;
        // Settled once: the original at its name, no backup, no record.
        ASSERT_TRUE(test::eventually([&] { return !journal.verifyEnvelope(record.operationID).has_value(); }, kStateBound));
        const auto there = InstalledAppFingerprint::capture(target);
        ASSERT_TRUE(there.has_value());
        EXPECT_EQ(there->codeDirectoryHash, fingerprint->codeDirectoryHash);
        EXPECT_FALSE(std::filesystem::exists(backup));
        EXPECT_EQ(log().find("recovery requires attention"), std::string::npos) << log();
        // The one that runs ends on SIGTERM; the other is reaped.
        const pid_t runningOne = firstEnded ? second : pid;
        pid = runningOne;
        if (!firstEnded && !secondEnded) ::kill(second, SIGKILL), ::waitpid(second, nullptr, 0);
        EXPECT_TRUE(endsOnSigterm()) << log();
        pid = -1;
    }
}

// A lock file that cannot be used (a symbolic link, another user's file): the launch ends at once
// with a sentence that names the file and says what to do, and touches no journal.
TEST_F(ProgramRun, ALockFileThatCannotBeUsedIsNamedAndTheLaunchEndsAtOnce) {
    settings(true);
    const std::filesystem::path folder = home / ".local/share/Tandrel/UpdateTransactions/v1";
    std::filesystem::create_directories(folder);
    for (const auto& part : {home / ".local", home / ".local/share", home / ".local/share/Tandrel",
                             home / ".local/share/Tandrel/UpdateTransactions", folder})
        std::filesystem::permissions(part, std::filesystem::perms::owner_all);
    const std::filesystem::path lock = folder / "tandrel-instance.lock";
    output = dir / "program.out";
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "a symbolic link" : "another user's file");
        std::filesystem::remove_all(lock);
        if (link) {
            std::filesystem::create_symlink(dir / "elsewhere.lock", lock);
        } else {
            if (::getuid() != 0) {
                std::printf("another user's lock file not tried: needs root\n");
                continue;
            }
            std::ofstream(lock).put('x');
            ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
        }
        start();
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_TRUE(test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kStateBound));
        pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
        std::ifstream in(output);
        const std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(printed.find("Tandrel cannot use its lock file " + lock.string()), std::string::npos) << printed;
        EXPECT_NE(printed.find("Remove that file"), std::string::npos) << printed;
        EXPECT_EQ(log().find("Recovery inspection"), std::string::npos) << log();
    }
}

// The previous build kept its lock and socket in the data folder itself: while a program of it
// runs (this test, holding its lock there and answering on its socket) a launch is handed to it
// and ends without touching the journal; once it has ended, the launch runs.
TEST_F(ProgramRun, ALaunchBesideAProgramOfThePreviousBuildIsServedByIt) {
    server.route("GET", "/held.xml", test::CannedResponse::text(feed("1.0")).withContentType("application/xml"));
    settings(true);
    const std::filesystem::path data = home / ".local/share/Tandrel";
    std::filesystem::create_directories(data);
    for (const auto& part : {home / ".local", home / ".local/share", data})
        std::filesystem::permissions(part, std::filesystem::perms::owner_all);
    auto previous = std::make_unique<SingleInstance>(data);
    ASSERT_EQ(previous->claim(std::chrono::seconds(5)), SingleInstance::Claim::claimed);
    ASSERT_TRUE(previous->listen());
    int reopened = 0;
    QObject::connect(previous.get(), &SingleInstance::reopenRequested, [&reopened] { ++reopened; });

    start();
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_TRUE(test::eventually(
        [&] {
            QCoreApplication::processEvents();
            return ::waitpid(pid, &status, WNOHANG) == pid;
        },
        kStateBound))
        << log();
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(reopened, 1);
    EXPECT_EQ(log().find("Recovery inspection"), std::string::npos) << log();

    previous.reset();
    start();
    ASSERT_TRUE(test::eventually([&] { return log().find("Recovery inspection finished") != std::string::npos; },
                                 kStateBound))
        << log();
    EXPECT_TRUE(endsOnSigterm()) << log();
}

// A launch by another user over this home (sudo keeping HOME and the session's variables) is
// refused with a sentence that says so, and leaves nothing in the home folder that its owner
// could not use afterwards.
TEST_F(ProgramRun, ALaunchOverTheHomeOfAnotherUserIsRefusedAndCreatesNothing) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root: the home folder is given to another user";
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    output = dir / "program.out";
    start();
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_TRUE(test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kStateBound));
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    std::ifstream in(output);
    const std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(printed.find("Tandrel cannot run over the home folder " + home.string()), std::string::npos) << printed;
    std::vector<std::string> made;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
        if (entry.path() != home / "run") made.push_back(entry.path().string());
    EXPECT_TRUE(made.empty()) << made.front();
    EXPECT_FALSE(std::filesystem::exists(home / "run/tandrel"));
}

// SIGTERM at any moment of the first two seconds, with a record for start-up recovery to settle:
// the program ends through the signal (before its handler is in place) or cleanly, never through
// an exception or the tear-down's backstop, and the record is settled or left as it was, never
// invalid, the application never only at its hidden backup name once its record is gone. A few
// moments by default; TANDREL_SIGTERM_LAUNCHES asks for more.
TEST_F(ProgramRun, SigtermAtAnyMomentOfTheStartWithARecordToSettleEndsCleanly) {
    int launches = 4;
    if (const char* wanted = std::getenv("TANDREL_SIGTERM_LAUNCHES"); wanted && *wanted) launches = std::atoi(wanted);
    server.route("GET", "/held.xml", test::CannedResponse::text(feed("1.0")).withContentType("application/xml"));
    settings(true);
    const std::filesystem::path applications = home / "Applications";
    const std::filesystem::path target = applications / "Kept.app";
    const std::filesystem::path backup = applications / ".Kept.tandrel-last-known-good.app";
    const std::filesystem::path original = test::BundleBuilder(dir / "original")
                                               .name("Kept")
                                               .bundleIdentifier("com.example.kept")
                                               .version("1.0")
                                               .build("1.0")
                                               .executable("Kept", {"x86_64", "arm64"})
                                               .write();
    std::filesystem::create_directories(applications);
    std::filesystem::copy(original, target, std::filesystem::copy_options::recursive);
    auto fingerprint = InstalledAppFingerprint::capture(target);
    ASSERT_TRUE(fingerprint.has_value());
    std::filesystem::remove_all(target);
    DurableUpdateTransactionJournal journal(
        DurableUpdateTransactionJournal::defaultRootDirectory(home / ".local/share/Tandrel"));
    output = dir / "program.out";
    std::mt19937 random(std::random_device{}());
    std::map<std::string, int> endings;
    for (int launch = 0; launch < launches; ++launch) {
        // An update cut short after the original went to its backup name: nothing at the target.
        std::filesystem::remove_all(target);
        std::filesystem::remove_all(backup);
        std::filesystem::copy(original, backup, std::filesystem::copy_options::recursive);
        const auto left = journal.listRecords();
        ASSERT_TRUE(left.has_value());
        for (const auto& stored : *left) ASSERT_TRUE(journal.deleteRecord(stored.operationID));
        UpdateTransactionRecord record;
        record.operationID = Uuid::random();
        record.source = SourceIdentifier::sparkle();
        record.candidateID = Uuid::random();
        record.candidateFingerprint = {std::string(64, 'c')};
        record.targetPath = target.string();
        record.originalFingerprint = *fingerprint;
        record.expectedIdentity = {"com.example.kept", std::nullopt, "2.0", std::nullopt};
        record.phase = DurableTransactionPhase::originalBackedUp;
        record.backupPath = backup.string();
        record.startedAt = record.updatedAt = nowSince1970();
        ASSERT_TRUE(journal.save(record).has_value());

        const auto moment = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2000)(random));
        SCOPED_TRACE("launch " + std::to_string(launch) + ", SIGTERM after " + std::to_string(moment.count()) + " ms");
        start();
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(moment);  // the moment is the case, not a wait for anything
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        int status = 0;
        ASSERT_TRUE(test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kEndBound));
        pid = -1;
        std::ifstream in(output);
        const std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(printed.find("terminate called"), std::string::npos) << printed;
        EXPECT_EQ(printed.find("tear-down did not finish"), std::string::npos) << printed;
        const bool bySignal = WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
        const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        EXPECT_TRUE(bySignal || clean) << "wait status " << status << "\n" << printed;
        ++endings[bySignal ? "by the signal" : clean ? "cleanly" : "otherwise"];

        auto stored = journal.verifyEnvelope(record.operationID);
        if (stored) {
            EXPECT_TRUE(std::filesystem::exists(target) || std::filesystem::exists(backup));
        } else {
            EXPECT_EQ(stored.error().kind, UpdateTransactionJournalError::Kind::recordNotFound) << stored.error().description();
            const auto there = InstalledAppFingerprint::capture(target);
            ASSERT_TRUE(there.has_value()) << "settled, but the application is not at its own name";
            EXPECT_EQ(there->codeDirectoryHash, fingerprint->codeDirectoryHash);
            EXPECT_FALSE(std::filesystem::exists(backup));
        }
        EXPECT_FALSE(std::filesystem::exists(journal.quarantineDirectory() / journal.fileURL(record.operationID).filename()));
    }
    for (const auto& [ending, count] : endings) std::printf("%d launches ended %s\n", count, ending.c_str());
}

// A name server that takes every query and never answers: a name look-up through it hangs (for
// 30 s a try, five tries) in the resolver's own thread, where nothing can interrupt it.
class SilentNameServer {
public:
    explicit SilentNameServer(const std::filesystem::path& folder) {
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // A loopback address of its own, so runs side by side never share port 53.
        std::mt19937 random(std::random_device{}());
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        for (int attempt = 0; attempt < 20; ++attempt) {
            const std::uint32_t host = (127u << 24) | (std::uniform_int_distribution<std::uint32_t>(1, 0xFFFFFE)(random));
            address.sin_addr.s_addr = htonl(host);
            if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
            address.sin_addr.s_addr = 0;
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        configuration_ = folder / "resolv.conf";
        std::ofstream(configuration_) << "nameserver " << text << "\noptions timeout:30 attempts:5\n";
        bound_ = address.sin_addr.s_addr != 0;
    }
    ~SilentNameServer() { ::close(socket_); }
    bool bound() const { return bound_; }
    const std::filesystem::path& configuration() const { return configuration_; }
    // A query has arrived (and stays unanswered).
    bool queried() const {
        char byte;
        return ::recv(socket_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
    }

private:
    int socket_ = -1;
    bool bound_ = false;
    std::filesystem::path configuration_;
};

// SIGTERM ends the program at once while one feed never answers and the name look-up of another
// hangs: requests are cancelled and the look-up abandoned, not waited for. A second launch made
// 0.5 s after the signal, while the first may still be ending, is neither handed to the ending
// program nor dropped: it waits for the end and starts, and its own launch work begins.
TEST_F(ProgramRun, SigtermEndsAtOnceWhileAFeedAndANameLookUpHangAndALaunchRightAfterStarts) {
    if (::geteuid() != 0) GTEST_SKIP() << "the silent name server needs port 53 and a mount namespace";
    if (const auto refused = test::privateMountNamespaceRefusal())
        GTEST_SKIP() << "the program runs in a mount namespace with the silent name server: " << *refused;
    SilentNameServer names(dir.path());
    ASSERT_TRUE(names.bound());
    addUnresolvedApplication();
    server.route("GET", "/held.xml",
                 test::CannedResponse::text(feed("2.0")).withContentType("application/xml").withHold(0, gate));
    settings(true);
    pid = spawn({}, names.configuration());
    ASSERT_TRUE(test::eventually([&] { return requested("feeds.example.com", "/held.xml") && names.queried(); },
                                 kStateBound))
        << log();
    ASSERT_TRUE(running());

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // The second launch comes 0.5 s later, whether or not the first has ended by then.
    int status = 0;
    std::optional<std::chrono::steady_clock::time_point> ended;
    while (std::chrono::steady_clock::now() < signalled + 500ms) {
        if (!ended && ::waitpid(pid, &status, WNOHANG) == pid) ended = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(5ms);
    }
    pid_t second = spawn({}, names.configuration());
    ASSERT_GT(second, 0);
    struct Reaper {
        pid_t& pid;
        ~Reaper() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{second};

    if (!ended) {
        ASSERT_TRUE(test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kEndBound))
            << "the program did not end while its look-up hung\n" << log();
        ended = std::chrono::steady_clock::now();
    }
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::printf("the program ended %lld ms after SIGTERM\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*ended - signalled).count()));

    // The second launch is still there after the first has ended, and runs its own launch work
    // (its window shown, its first check run asking the feed again): it was not handed to the
    // program that was ending.
    auto feedRequests = [&] {
        std::size_t count = 0;
        for (const auto& request : server.requests())
            if (request.path == "/held.xml") ++count;
        return count;
    };
    int secondStatus = 0;
    ASSERT_TRUE(test::eventually(
        [&] { return feedRequests() >= 2 || ::waitpid(second, &secondStatus, WNOHANG) == second; }, kStateBound))
        << log();
    ASSERT_EQ(feedRequests(), 2u) << "the second launch ended without starting\n" << log();
    ASSERT_EQ(::waitpid(second, nullptr, WNOHANG), 0);
    ASSERT_EQ(::kill(second, SIGTERM), 0);
    ASSERT_TRUE(test::eventually([&] { return ::waitpid(second, &secondStatus, WNOHANG) == second; }, kEndBound));
    second = -1;
    EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 0);
}

// An X server of its own for a test that types into the program: Xvfb on the first free display.
// It never resets: by default the server starts afresh each time its last client leaves, and a
// program connecting just as one of the test's xdotool calls left would find no server.
class VirtualDisplay {
public:
    VirtualDisplay() {
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
        std::string fd = std::to_string(pipeEnds[1]);
        std::vector<std::string> arguments{"Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x800x24"};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeEnds[1]);
        if (spawned != 0) {
            pid_ = -1;
            ::close(pipeEnds[0]);
            return;
        }
        std::string number;
        char byte;
        while (::read(pipeEnds[0], &byte, 1) == 1 && byte != '\n') number += byte;
        ::close(pipeEnds[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    ~VirtualDisplay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& name() const { return name_; }
    // Runs xdotool on this display; its standard output.
    std::string xdotool(const std::string& arguments) const {
        const std::string command = "DISPLAY=" + name_ + " xdotool " + arguments + " 2>/dev/null";
        std::string output;
        if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[256];
            while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
            ::pclose(pipe);
        }
        return output;
    }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// The menu's Quit, typed as its shortcut (Ctrl+Q) into the main window on a real X display, ends
// the program while a feed never answers: the request is cancelled, not waited out.
TEST_F(ProgramRun, QuitEndsTheProgramWhileAFeedNeverAnswers) {
    if (::system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no Xvfb or xdotool";
    VirtualDisplay screen;
    ASSERT_FALSE(screen.name().empty());
    display = screen.name();
    server.route("GET", "/held.xml",
                 test::CannedResponse::text(feed("2.0")).withContentType("application/xml").withHold(0, gate));
    settings(true);
    // As root, a name look-up hangs too (it would hold the old program for minutes), where the
    // program can have a mount namespace of its own for the silent name server.
    std::optional<SilentNameServer> names;
    if (::geteuid() == 0 && !test::privateMountNamespaceRefusal()) {
        names.emplace(dir.path());
        ASSERT_TRUE(names->bound());
        addUnresolvedApplication();
    }
    pid = spawn({}, names ? names->configuration() : std::filesystem::path());
    ASSERT_TRUE(test::eventually(
        [&] { return requested("feeds.example.com", "/held.xml") && (!names || names->queried()); }, kStateBound))
        << log();
    std::string window;
    ASSERT_TRUE(test::eventually(
        [&] {
            const std::string found = screen.xdotool("search --onlyvisible --pid " + std::to_string(pid) + " --name Tandrel");
            window = found.substr(0, found.find('\n'));
            return !window.empty();
        },
        kStateBound));
    const auto quit = std::chrono::steady_clock::now();
    screen.xdotool("windowfocus --sync " + window);
    screen.xdotool("key --clearmodifiers ctrl+q");
    int status = 0;
    ASSERT_TRUE(test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kEndBound)) << log();
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << log();
    std::printf("the program ended %lld ms after Quit\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quit).count()));
}

// What a window manager sends when the user closes a window: WM_DELETE_WINDOW under WM_PROTOCOLS.
constexpr const char* kCloseWindowScript = R"(
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
display = x.XOpenDisplay(None)
window = int(sys.argv[1])
class Message(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("message", Message), ("pad", ctypes.c_long * 24)]
event = Event()
event.message.type = 33
event.message.window = window
event.message.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
event.message.format = 32
event.message.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
x.XSendEvent(display, window, 0, 0, ctypes.byref(event))
x.XFlush.argtypes = [ctypes.c_void_p]
x.XFlush(display)
)";

// On a desktop without a tray (a bare X server has none) nothing would bring a hidden window
// back: closing the main window, as a window manager asks it to, ends the program.
TEST_F(ProgramRun, ClosingTheWindowWhereNoTrayShowsTheProgramEndsIt) {
    if (::system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v python3 >/dev/null") != 0)
        GTEST_SKIP() << "no Xvfb, xdotool or python3";
    VirtualDisplay screen;
    ASSERT_FALSE(screen.name().empty());
    display = screen.name();
    settings(true);
    start();
    std::string window;
    ASSERT_TRUE(test::eventually(
        [&] {
            const std::string found = screen.xdotool("search --onlyvisible --pid " + std::to_string(pid) + " --name Tandrel");
            window = found.substr(0, found.find('\n'));
            return !window.empty();
        },
        kStateBound))
        << log();
    const std::string close = "DISPLAY=" + screen.name() + " python3 -c '" + kCloseWindowScript + "' " + window;
    ASSERT_EQ(::system(close.c_str()), 0);
    int status = 0;
    ASSERT_TRUE(test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kEndBound))
        << "the program runs on with no window on screen\n" << log();
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << log();
}

// While an update runs (its download held), the user's Quit asks first, with real input under
// Xvfb (no window manager, no tray): closing the main window shows the question, and Escape
// ("Keep Running") keeps the program and its window while the update goes on; the menu's Quit
// (Ctrl+Q) asks the same; Return ("Quit Anyway", the first button) ends it by its clean path.
TEST_F(ProgramRun, ClosingTheWindowWhileAnUpdateRunsAsksFirst) {
    if (::system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v python3 >/dev/null") != 0)
        GTEST_SKIP() << "no Xvfb, xdotool or python3";
    VirtualDisplay screen;
    ASSERT_FALSE(screen.name().empty());
    display = screen.name();
    server.route("GET", "/held.xml", test::CannedResponse::text(feed("1.1")).withContentType("application/xml"));
    server.route("GET", "/held-1.1.zip",
                 test::CannedResponse::text(std::string(4096, 'x')).withContentType("application/zip").withHold(0, gate));
    settings(true);
    start({"--test-update", "com.example.held"});
    ASSERT_TRUE(test::eventually([&] { return requested("downloads.example.com", "/held-1.1.zip"); }, kStateBound))
        << log();
    // The program's windows on screen (the main window and an alert are both titled "Tandrel").
    auto shown = [&] {
        std::vector<std::string> windows;
        std::istringstream found(
            screen.xdotool("search --onlyvisible --pid " + std::to_string(pid) + " --name '^Tandrel$'"));
        for (std::string line; std::getline(found, line);)
            if (!line.empty()) windows.push_back(line);
        return windows;
    };
    std::string window;
    ASSERT_TRUE(test::eventually(
        [&] {
            const auto windows = shown();
            if (windows.size() == 1) window = windows.front();
            return !window.empty();
        },
        kStateBound))
        << log();
    auto question = [&] {
        for (const std::string& candidate : shown())
            if (candidate != window) return candidate;
        return std::string();
    };
    // Types a key into the question once it shows; false when none shows.
    auto answer = [&](const std::string& key) {
        std::string box;
        if (!test::eventually([&] { return !(box = question()).empty(); }, kStateBound)) return false;
        screen.xdotool("windowfocus --sync " + box);
        screen.xdotool("key --clearmodifiers " + key);
        return true;
    };
    const std::string close = "DISPLAY=" + screen.name() + " python3 -c '" + kCloseWindowScript + "' " + window;

    ASSERT_EQ(::system(close.c_str()), 0);
    ASSERT_TRUE(answer("Escape")) << "no question before the quit\n" << log();
    ASSERT_TRUE(test::eventually([&] { return question().empty(); }, kStateBound)) << "the question stayed";
    EXPECT_TRUE(running());
    EXPECT_EQ(shown(), std::vector<std::string>{window}) << "the window left the screen";

    screen.xdotool("windowfocus --sync " + window);
    screen.xdotool("key --clearmodifiers ctrl+q");
    ASSERT_TRUE(answer("Escape")) << "the menu's Quit did not ask\n" << log();
    ASSERT_TRUE(test::eventually([&] { return question().empty(); }, kStateBound)) << "the question stayed";
    EXPECT_TRUE(running());

    // The question shows only while an update runs: asked a third time, the update went on.
    ASSERT_EQ(::system(close.c_str()), 0);
    ASSERT_TRUE(answer("Return")) << "the update ended\n" << log();
    int status = 0;
    ASSERT_TRUE(test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kEndBound)) << log();
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << log();
}

// The menu's Quit, the quit after a self-update's hand-over and the signals all end the program
// through the application control, which leaves the event loop even while a window refuses to
// close (as the first-run sheet does).
TEST(ProgramEnd, QuitAndTheSignalsLeaveTheEventLoopWhileAWindowRefusesToClose) {
    struct RefusingWindow final : QWidget {
        void closeEvent(QCloseEvent* event) override { event->ignore(); }
    };
    for (const bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "Quit");
        RefusingWindow window;
        window.show();
        QtApplicationControl control;
        TerminationSignals terminationSignals;
        QTimer::singleShot(0, [&] {
            if (bySignal) ::raise(SIGTERM);
            else control.terminate();
        });
        // A loop that did not end is ended here with another status, so a failure cannot hang.
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        guard.start(kEndBound);
        EXPECT_EQ(QApplication::exec(), 0);
        EXPECT_TRUE(window.isVisible());
    }
}

}  // namespace
}  // namespace tandrel
