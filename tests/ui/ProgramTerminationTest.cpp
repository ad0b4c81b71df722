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
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/BundleBuilder.h"
#include "support/Eventually.h"
#include "support/LocalHttpServer.h"
#include "support/TempDir.h"
#include "ui/shell/QtApplicationControl.h"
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
    test::LocalHttpServer server{test::LocalHttpServer::Options{
        {"feeds.example.com", "downloads.example.com", "releases.tandrel.invalid"}}};
    std::filesystem::path home = dir / "home";
    pid_t pid = -1;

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

    void settings(bool completedOnboarding) {
        std::filesystem::create_directories(home / ".config/Tandrel");
        std::ofstream(home / ".config/Tandrel/com.tandrel.pro.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
            << "<key>hasCompletedOnboarding</key>" << (completedOnboarding ? "<true/>" : "<false/>") << "\n"
            << "<key>enableHomebrew</key><false/>\n<key>enableAppStore</key><false/>\n</dict></plist>\n";
    }

    void start(std::vector<std::string> extraArguments = {}) {
        const auto config = server.clientConfig();
        std::string connectTo;
        for (const auto& entry : config.connectTo) connectTo += (connectTo.empty() ? "" : ",") + entry;
        std::vector<std::string> environment = {
            "HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_DATA_HOME=" + (home / ".local/share").string(),
            "XDG_STATE_HOME=" + (home / ".local/state").string(),
            "XDG_CACHE_HOME=" + (home / ".cache").string(),
            "XDG_RUNTIME_DIR=" + (home / "run").string(),
            "QT_QPA_PLATFORM=offscreen",
            "TANDREL_HTTP_CA_FILE=" + *config.caFile,
            "TANDREL_HTTP_CONNECT_TO=" + connectTo,
        };
        if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
        std::vector<std::string> arguments = {TANDREL_PROGRAM, "--add-scan-folder", (dir / "library").string()};
        arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
        std::vector<char*> argv, envp;
        for (auto& argument : arguments) argv.push_back(argument.data());
        for (auto& entry : environment) envp.push_back(entry.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        ASSERT_EQ(::posix_spawn(&pid, TANDREL_PROGRAM, nullptr, nullptr, argv.data(), envp.data()), 0);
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
