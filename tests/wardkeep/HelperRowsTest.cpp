// The helper rows of the Advanced section and of the first run's setup page against the real
// helper daemon: the build's daemon (version "15"), an older build of it (version "14"), and a
// daemon that takes the connection and never answers. The rows run in a signed client bundle, as
// the daemon serves nothing else.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "RealWardkeep.h"

namespace tandrel {
namespace {

#ifdef HELPER_ROWS_CLIENT

using test::RealWardkeep;

constexpr const char* kInstalled = "Installed \u2014 protected updates use the signed helper";
constexpr const char* kOutdated = "Update available \u2014 click Re-install to apply fixes";
constexpr const char* kRequired = "Not installed \u2014 required for protected updates; Tandrel never handles your password";
constexpr const char* kSetupOffer = "Enables silent updates without password prompts";
constexpr const char* kSilentAfterRepair =
    "The helper was registered but did not respond. Check that the system enabled Tandrel's helper service, then "
    "try again.";

// A build of the daemon that reports version "14": the build's program with the version its
// property list carries changed, as an older helper left installed would answer.
std::filesystem::path olderDaemon(const RealWardkeep& daemon) {
    std::ifstream in(WARDKEEP_PROGRAM, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string key = "<key>CFBundleVersion</key>";
    const std::size_t at = bytes.find(key);
    const std::size_t value = bytes.find("<string>15</string>", at);
    if (at == std::string::npos || value == std::string::npos || value - (at + key.size()) > 8) return {};
    bytes.replace(value, 19, "<string>14</string>");
    const auto path = daemon.folder() / "older" / "com.tandrel.pro.Wardkeep";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path;
}

struct Rows {
    std::string advanced, advancedButton, setup, setupButton;
    std::string advancedCommand = {}, setupCommand = {};  // the command each page offers to copy
};

enum class Wait { asThePagesDo, patiently };

// `patiently` for a helper that answers: the rows are then the same however loaded the machine is.
// `signedAsTheProgram` false: the rows' bundle is unsigned, a copy the helper does not serve.
Rows rowsOf(RealWardkeep& daemon, Wait wait, bool repair = false, bool signedAsTheProgram = true,
            const std::string& picture = {}) {
    const auto client = daemon.clientBundle(signedAsTheProgram ? "Rows" : "UnsignedRows", "com.tandrel.pro",
                                            signedAsTheProgram ? std::optional(RealWardkeep::developmentIdentity()) : std::nullopt,
                                            HELPER_ROWS_CLIENT);
    std::vector<std::string> arguments;
    if (repair) arguments.push_back("--repair");
    if (wait == Wait::patiently) arguments.push_back("--patient");
    RealWardkeep::ClientOptions options;
    // TANDREL_HELPER_STATE_SHOTS (with DISPLAY, a display every user may draw on): the rows'
    // Advanced section is drawn there and pictured into that folder, named by `picture`.
    const char* shots = std::getenv("TANDREL_HELPER_STATE_SHOTS");
    const char* display = std::getenv("DISPLAY");
    if (shots && *shots && display && *display && !picture.empty()) {
        options.extraEnvironment = {{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"},
                                    {"TANDREL_HELPER_ROWS_PICTURE", (std::filesystem::path(shots) / picture).string()}};
    }
    const auto run = daemon.runClient(client, arguments, options);
    EXPECT_EQ(run.exitStatus, 0) << run.outcome.dump();
    if (!run.outcome.is_object() || !run.outcome.contains("advanced")) return {};
    return {run.outcome["advanced"],        run.outcome["advancedButton"],  run.outcome["setup"],
            run.outcome["setupButton"],     run.outcome["advancedCommand"], run.outcome["setupCommand"]};
}

TEST(HelperRowsAgainstTheDaemon, TheBuildsHelperIsInstalledAndAnOlderOneIsOfferedAgain) {
    RealWardkeep current;
    current.start();
    const Rows installed = rowsOf(current, Wait::patiently);
    EXPECT_EQ(installed.advanced, kInstalled) << current.log();
    EXPECT_EQ(installed.advancedButton, "Installed");
    EXPECT_EQ(installed.setup, "Installed");

    RealWardkeep older;
    const auto program = olderDaemon(older);
    ASSERT_FALSE(program.empty()) << "the daemon's property list was not found in its program";
    older.useProgram(program);
    older.start();
    const Rows outdated = rowsOf(older, Wait::patiently);
    EXPECT_EQ(outdated.advanced, kOutdated);
    EXPECT_EQ(outdated.advancedButton, "Update");
    EXPECT_EQ(outdated.setup, kSetupOffer);
    EXPECT_EQ(outdated.setupButton, "Install");
}

// A helper that runs but refuses the caller says so on both pages, each in its own words: a socket
// closed to this account (its group is another) names the group and the command that adds the
// account; a connection ended unanswered (a copy the helper does not serve) names this copy and
// where the one it serves is. Neither reads as not running, nor as not installed.
TEST(HelperRowsAgainstTheDaemon, ARunningHelperThatRefusesTheAccountOrTheCopySaysWhich) {
    RealWardkeep daemon;
    daemon.start();
    if (!daemon.privileged()) GTEST_SKIP() << "The rows run as the unprivileged test user against the daemon as root.";
    const Rows copy = rowsOf(daemon, Wait::patiently, false, false, "helper-advanced-refusing-this-copy.png");
    EXPECT_EQ(copy.advanced.rfind("Running, but not for this copy. It serves only the installed Tandrel, and this copy (", 0), 0u)
        << copy.advanced;
    EXPECT_NE(copy.advanced.find("UnsignedRows"), std::string::npos) << copy.advanced;
    EXPECT_NE(copy.advanced.find(") is not it. Quit this copy and start the one in /Applications."), std::string::npos)
        << copy.advanced;
    EXPECT_EQ(copy.advancedButton, "Check Again");
    EXPECT_EQ(copy.setup, copy.advanced);

    // The socket closed to all but root and a group the test user is not in.
    const ::group* other = ::getgrnam("tandrel-wknobody");
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(::chown(daemon.socketPath().c_str(), 0, other->gr_gid), 0);
    ASSERT_EQ(::chmod(daemon.socketPath().c_str(), 0660), 0);
    const ::passwd* user = ::getpwuid(daemon.clientUid());
    ASSERT_NE(user, nullptr);
    const Rows account = rowsOf(daemon, Wait::patiently, false, true, "helper-advanced-refusing-this-account.png");
    EXPECT_EQ(account.advanced, "Running, but not for this account. It serves only root and the members of the group "
                                "tandrel-wknobody, and this account (" + std::string(user->pw_name) +
                                    ") is not one of them in this session. An administrator adds it with the command "
                                    "below; it counts from the next login.");
    EXPECT_EQ(account.advancedButton, "Check Again");
    // The setup page says the same, and offers the same command in its own field.
    EXPECT_EQ(account.setup, account.advanced);
    EXPECT_EQ(account.advancedCommand, "sudo usermod -aG tandrel-wknobody " + std::string(user->pw_name));
    EXPECT_EQ(account.setupCommand, account.advancedCommand);
}

// The daemon stopped after it started listening: connections are taken and nothing answers. The
// rows run in a program of their own, so the repair's real waits (eight answers awaited for up to
// five seconds each, a second apart, on each page) take over a minute: the suite is a slow one.
TEST(HelperRowsAgainstTheDaemonSlow, ASilentHelperIsNotInstalledAndARepairItNeverAnswersFailsOnBothPages) {
    RealWardkeep daemon;
    daemon.start();
    ASSERT_EQ(::kill(daemon.pid(), SIGSTOP), 0);
    const Rows silent = rowsOf(daemon, Wait::asThePagesDo);
    EXPECT_EQ(silent.advanced, kRequired);
    EXPECT_EQ(silent.advancedButton, "Install");
    EXPECT_EQ(silent.setup, kSetupOffer);

    const Rows repaired = rowsOf(daemon, Wait::asThePagesDo, true);
    EXPECT_EQ(repaired.advanced, kSilentAfterRepair);  // its own sentence, on both pages
    EXPECT_EQ(repaired.advancedButton, "Retry");
    EXPECT_EQ(repaired.setup, kSilentAfterRepair);
    EXPECT_EQ(repaired.setupButton, "Retry");
    ::kill(daemon.pid(), SIGCONT);
}

#endif

}  // namespace
}  // namespace tandrel
