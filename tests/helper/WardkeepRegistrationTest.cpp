#include "helper/WardkeepRegistration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "base/Crypto.h"
#include "helper/FakeWardkeepServer.h"
#include "helper/WardkeepClient.h"
#include "platform/ArtifactContentDigest.h"
#include "support/PauseRecordingClock.h"
#include "support/FakeTool.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// A scriptable daemon service that records what was asked of it.
class FakeDaemon final : public WardkeepDaemonService {
public:
    // What status() reports. Registering and unregistering change it, and tests set it directly to
    // choose the state a repair starts from.
    WardkeepDaemonStatus current = WardkeepDaemonStatus::notRegistered;
    // Consumed from the front, one entry per call. A failure entry ends that call; once the queue
    // is empty, calls succeed again, so a test must queue as many failures as it expects attempts.
    std::deque<std::expected<void, WardkeepPlatformError>> registerResults;  // empty: success
    // Applied on success only. Setting it to requiresApproval models a registration that is
    // accepted but not yet enabled.
    WardkeepDaemonStatus statusAfterRegister = WardkeepDaemonStatus::enabled;
    std::optional<WardkeepDaemonStatus> statusAfterFailedRegister;  // unchanged when none
    // Borrowed from the fixture, which sets it in its constructor. Both registerDaemon and
    // unregisterDaemon write through it without a null check, so it must be set before either is
    // called.
    std::vector<std::string>* effects = nullptr;
    // Runs on the thread that called registerDaemon, after a success has changed the status, so it
    // can block a repair midway or alter the fake server.
    std::function<void()> onRegister;
    int statusReads = 0;
    int registerCalls = 0;

    WardkeepDaemonStatus status() override {
        ++statusReads;
        return current;
    }
    // The attempt is counted and logged before its result is chosen, so failed attempts show up in
    // registerCalls and effects too.
    std::expected<void, WardkeepPlatformError> registerDaemon() override {
        ++registerCalls;
        effects->push_back("register");
        if (!registerResults.empty()) {
            auto result = registerResults.front();
            registerResults.pop_front();
            if (!result) {
                // Lets a failed call still move the status, as when the system refuses a
                // registration and then reports that approval is needed.
                if (statusAfterFailedRegister) current = *statusAfterFailedRegister;
                return result;
            }
        }
        // The status changes before the hook runs, so code inside the hook already sees the daemon
        // as registered.
        current = statusAfterRegister;
        if (onRegister) onRegister();
        return {};
    }
    std::expected<void, WardkeepPlatformError> unregisterDaemon() override {
        effects->push_back("unregister");
        current = WardkeepDaemonStatus::notRegistered;
        return {};
    }
};

// Dereferences the result unchecked, so the path must name a file that can be read.
std::string digestOf(const fs::path& path) { return *artifactContentSHA256(path); }

// Builds a temporary world with an installed bundle, an embedded helper and a home folder. Members
// initialised from dir.path() rely on dir being declared first.
class WardkeepRegistrationTest : public ::testing::Test {
protected:
    WardkeepRegistrationTest() {
        // The copy in the system-wide Applications folder (the test's own), which may set up the helper.
        bundle = systemApplications / "Tandrel.app";
        // The path is relative to the temporary folder and must match systemApplications and the
        // bundle name above, or the client would not find the helper inside its own bundle.
        helper = dir.write("system/Applications/Tandrel.app/Contents/Library/LaunchServices/com.tandrel.pro.Wardkeep", "helper");
        // The execute permission matters: embeddedHelperURL refuses a helper the current user may
        // not execute.
        fs::permissions(helper, fs::perms::owner_all);
        daemon->effects = &effects;
        xattr.otherwise({});
    }

    // Returns a fresh configuration each time, but its callbacks capture the fixture and its
    // daemon is shared. Clients made in one test therefore see the same daemon state, and a change
    // to identityStatus or tamperOnPersist takes effect even after a client was built.
    WardkeepClientConfiguration configuration() {
        WardkeepClientConfiguration c;
        c.socketPath = dir.path() / "wardkeep.sock";
        // The fake server listens from within this process, so the peer on the socket has the
        // test's own user id.
        c.expectedPeerUid = ::getuid();
        auto& r = c.registration;
        r.mainBundle = bundle;
        r.homeDirectory = home.path();
        // Points the location checks at the temporary folder, so the machine's real /Applications
        // plays no part.
        r.systemApplications = systemApplications;
        r.daemon = daemon;
        r.acquireRight = [this](std::string_view right) {
            effects.push_back("right:" + std::string(right));
            return rightStatus;
        };
        // Called twice in a full setup, first for the application and later for the helper. Only
        // the latest requirement is kept, so after a complete run lastRequirement is the helper's.
        // The status is returned as the value and not as the error alternative, even when it is
        // not 0.
        r.checkCodeIdentity = [this](const fs::path&, std::string_view requirement) -> std::expected<std::int32_t, std::int32_t> {
            effects.push_back("identity");
            lastRequirement = std::string(requirement);
            return identityStatus;
        };
        // Digests the file as it is at this moment, so a later change to its bytes no longer
        // matches the decision.
        r.makeTrustDecision = [this](const fs::path& path, std::string_view release) -> std::expected<std::string, std::string> {
            effects.push_back("trust:" + std::string(release));
            return digestOf(path);
        };
        r.persistTrustDecision = [this](const fs::path& path, std::string_view, std::string_view) -> std::expected<void, std::string> {
            effects.push_back("persist");
            // The temporary stream truncates the file, writes and closes it before this callback
            // returns. The client therefore meets different bytes right after the decision was
            // stored.
            if (tamperOnPersist) std::ofstream(path) << "swapped";
            return {};
        };
        r.xattrToolPath = xattr.pathString();
        // Comes back in the helper's code requirement as the expected subject.OU value.
        r.publisherTeamIdentifier = "ABCDE12345";
        return c;
    }

    test::TempDir dir;
    // Holds just a path. The folder itself is not created here; a test that needs
    // home/Applications makes it.
    struct Home {
        fs::path root;
        const fs::path& path() const { return root; }
    } home{dir.path() / "home"};
    fs::path systemApplications = dir.path() / "system" / "Applications";
    fs::path bundle;
    fs::path helper;
    std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
    // The order of side effects across callbacks and daemon. Calls to xattr are not in it and must
    // be checked through the fake tool.
    std::vector<std::string> effects;
    std::int32_t rightStatus = 0;
    // With 0 the identity checks pass. One test sets another value to make the first check, that
    // of the application itself, stop the repair.
    std::int32_t identityStatus = 0;
    bool tamperOnPersist = false;
    std::string lastRequirement;
    test::FakeTool xattr{dir.path(), "xattr"};
    // Shared by the clients of a test, which advances it by hand. Code that sleeps on it stays
    // asleep until then.
    test::PauseRecordingClock clock;
};

// The required version is 15, as the later \"trust:15\" entry shows. An automatic repair refuses
// 16 and 15 because they are not older, 14.1 and 1a because they are not whole numbers, and a
// missing version because nothing can be compared. Plain 14 is accepted.
TEST_F(WardkeepRegistrationTest, AutomaticReplacementNeedsAnOlderNumericVersion) {
    for (std::optional<std::string> reported : {std::optional<std::string>("16"), std::optional<std::string>("15"),
                                                std::optional<std::string>("14.1"), std::optional<std::string>("1a"),
                                                std::optional<std::string>()}) {
        // A new client for each value, because a client remembers a failed automatic repair and
        // would answer the next one from memory.
        WardkeepClient client(configuration(), clock);
        daemon->current = WardkeepDaemonStatus::enabled;
        effects.clear();
        auto failure = client.repairHelper(false, reported);
        ASSERT_TRUE(failure.has_value()) << reported.value_or("none");
        EXPECT_EQ(failure->message,
                  "The registered helper is unavailable or outdated. Use Repair in Settings > Advanced. Automatic checks "
                  "leave its registration unchanged.");
        EXPECT_EQ(effects, std::vector<std::string>{"identity"});  // the application's own identity only
    }

    WardkeepClient client(configuration(), clock);
    effects.clear();
    EXPECT_FALSE(client.repairHelper(false, "14").has_value());
    // The order protects the working registration: the old helper is unregistered only after the
    // right was granted, the new helper's identity was checked and the trust decision was stored.
    // A refusal in any of those steps leaves the old one in place.
    EXPECT_EQ(effects, (std::vector<std::string>{"identity", "right:com.apple.ServiceManagement.blesshelper", "identity",
                                                 "trust:15", "persist", "unregister", "register"}));
    // This is the requirement of the second identity check, the one made on the helper: it names
    // the helper's identifier and the configured publisher team.
    EXPECT_EQ(lastRequirement,
              "anchor apple generic and identifier \"com.tandrel.pro.Wardkeep\" and certificate leaf[subject.OU] = "
              "\"ABCDE12345\"");
    ASSERT_EQ(xattr.invocations().size(), 1u);
    // The client passes the resolved path, so the expectation resolves it too; a temporary folder
    // can itself be reached through a link. The flags delete the attribute recursively.
    EXPECT_EQ(xattr.invocations()[0].arguments,
              (std::vector<std::string>{"-dr", "com.apple.quarantine", fs::weakly_canonical(helper).string()}));

    // An explicit repair replaces an enabled helper whatever its version.
    daemon->current = WardkeepDaemonStatus::enabled;
    effects.clear();
    EXPECT_FALSE(client.repairHelper(true, "16").has_value());
    EXPECT_EQ(effects.back(), "register");
}

// Replacing a registered helper gets one attempt and up to five retries, with pauses that double
// from 0.25 s to 4 s, 7.75 s in all.
TEST_F(WardkeepRegistrationTest, ReplacementRetriesWhileMacOSSettles) {
    test::LogRecorder logs;
    WardkeepClient client(configuration(), clock);
    daemon->current = WardkeepDaemonStatus::enabled;
    // Exactly six failures, for the first attempt and five retries. A seventh attempt would find
    // the queue empty and succeed, which would break the expected failure below.
    for (int i = 0; i < 6; ++i) daemon->registerResults.push_back(std::unexpected(WardkeepPlatformError{"NSPOSIXErrorDomain", 1, "busy"}));
    // Runs on its own thread because it sleeps on the clock that this thread advances.
    auto repair = std::async(std::launch::async, [&] { return client.repairHelper(true, std::nullopt); });
    for (double pause : {0.25, 0.5, 1.0, 2.0, 4.0}) {
        // The next pause's sleeper, then its length: no early wake can hide behind a real-time wait.
        const auto deadline = clock.waitForSleeperAfter(clock.now());
        ASSERT_TRUE(deadline.has_value());
        EXPECT_DOUBLE_EQ(*deadline - clock.now(), pause);
        clock.advance(pause);
    }
    auto failure = repair.get();
    ASSERT_TRUE(failure.has_value());
    // description() puts the fixed prefix before the platform's text; the message field checked in
    // other tests has no such prefix.
    EXPECT_EQ(failure->description(), "Failed to install privileged helper: busy");
    EXPECT_EQ(daemon->registerCalls, 6);
    const auto lines = logs.messages("Wardkeep");
    // Five pauses give five lines, numbered from 1, and each must appear exactly once.
    for (int n = 1; n <= 5; ++n) {
        const std::string line = "Waiting for the helper registration to settle (retry " + std::to_string(n) + ")";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
    }

    // A first registration is never retried.
    daemon->current = WardkeepDaemonStatus::notRegistered;
    // Reset so that the count below covers the single call that follows.
    daemon->registerCalls = 0;
    daemon->registerResults = {std::unexpected(WardkeepPlatformError{"NSPOSIXErrorDomain", 1, "busy"})};
    // Called on the test thread on purpose: a retry would pause, and nothing here would advance
    // the clock to end it.
    EXPECT_TRUE(client.repairHelper(true, std::nullopt).has_value());
    EXPECT_EQ(daemon->registerCalls, 1);
}

// The same platform error leads to two texts. The status read after the failure decides:
// requiresApproval gives the advice, an unchanged status gives the platform's own words.
TEST_F(WardkeepRegistrationTest, RegistrationGivesUpWithTheApprovalTextOrThePlatformError) {
    struct Case {
        const char* why;
        std::optional<WardkeepDaemonStatus> statusAfterFailure;
        const char* message;
        bool requiresApproval;
    };
    // The table holds plain C strings, so kHelperDisabledAdvice must stay null-terminated for
    // data() to be usable here.
    const Case cases[] = {
        {"blocked by an administrator", WardkeepDaemonStatus::requiresApproval, kHelperDisabledAdvice.data(), true},
        {"any other failure", std::nullopt, "Operation not permitted", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Made inside the loop, so a log line from the first case cannot satisfy the second.
        test::LogRecorder logs;
        WardkeepClient client(configuration(), clock);
        // Needed in each pass, since the first case leaves the status at requiresApproval, which
        // would stop the second before it registers.
        daemon->current = WardkeepDaemonStatus::notRegistered;
        daemon->statusAfterFailedRegister = c.statusAfterFailure;
        // One failure is enough because a first registration is not retried.
        daemon->registerResults = {std::unexpected(WardkeepPlatformError{"SMAppServiceErrorDomain", 2, "Operation not permitted"})};
        auto failure = client.repairHelper(true, std::nullopt);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->kind, WardkeepClientError::Kind::blessingFailed);
        EXPECT_EQ(failure->message, c.message);
        EXPECT_EQ(client.registrationRequiresApproval(), c.requiresApproval);
        const auto lines = logs.lines();
        // The log gets the platform's text in both cases, even when the user is shown the advice
        // instead. A substring is searched because the line has more text in front of the level.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find(" ERROR [Wardkeep] Helper registration sequence failed: Operation not permitted") !=
                   std::string::npos;
        }));
    }
}

// A repair that starts while another is running waits for that run and takes its result. The first
// one is held inside registerDaemon until the second is known to have joined.
TEST_F(WardkeepRegistrationTest, ConcurrentRepairsShareOneRun) {
    WardkeepClient client(configuration(), clock);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    // Only the first call blocks. The exchange clears the flag, so a later call returns at once
    // and does not set the promise a second time, which would throw.
    daemon->onRegister = [&, first = true]() mutable {
        if (!std::exchange(first, false)) return;
        entered.set_value();
        released.wait();
    };
    auto starter = std::async(std::launch::async, [&] { return client.repairHelper(true, std::nullopt); });
    entered.get_future().wait();  // the first repair is registering
    // Started only after the first repair is inside registerDaemon, so the roles of starter and
    // joiner cannot swap.
    auto joiner = std::async(std::launch::async, [&] { return client.repairHelper(true, std::nullopt); });
    // Polls in real time for at most about 10 s (2000 rounds of 5 ms). Releasing earlier could let
    // the first repair finish before the second joins, and then two registrations would run.
    for (int i = 0; i < 2000 && client.repairJoinerCount() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(client.repairJoinerCount(), 1u);
    release.set_value();
    // Compares the whole optionals, so both callers must receive the same outcome.
    EXPECT_EQ(starter.get(), joiner.get());
    EXPECT_EQ(daemon->registerCalls, 1);  // one registration for both callers
}

// Approval is checked at two points: before anything is changed, and again after a registration
// that reported success.
TEST_F(WardkeepRegistrationTest, ApprovalStatesStopTheSequence) {
    WardkeepClient client(configuration(), clock);
    daemon->current = WardkeepDaemonStatus::requiresApproval;
    auto failure = client.repairHelper(true, std::nullopt);
    ASSERT_TRUE(failure.has_value());
    // The status already asks for approval, so the repair stops after the application's identity
    // check. The added sentence tells the user that nothing was unregistered.
    EXPECT_EQ(failure->message, std::string(kHelperDisabledAdvice) + " Its existing helper registration was preserved.");
    EXPECT_TRUE(client.registrationRequiresApproval());
    EXPECT_EQ(effects, std::vector<std::string>{"identity"});  // no prompt, no trust decision, no quarantine change
    EXPECT_TRUE(xattr.invocations().empty());

    daemon->current = WardkeepDaemonStatus::notRegistered;
    // registerDaemon succeeds here, yet the repair fails, because the client goes by the status
    // afterwards and not by the call's result alone.
    daemon->statusAfterRegister = WardkeepDaemonStatus::requiresApproval;
    failure = client.repairHelper(true, std::nullopt);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message, std::string(kHelperDisabledAdvice) + " The helper is registered but not yet enabled.");
    EXPECT_TRUE(client.registrationRequiresApproval());
}

// After a failure, automatic repairs return the stored error without doing any work, while an
// explicit repair runs the checks again. The effects count shows the difference: 1 after two
// automatic calls, 2 after the explicit one.
TEST_F(WardkeepRegistrationTest, AutomaticRepairsRememberTheFailureUntilAnExplicitOne) {
    identityStatus = -67050;
    WardkeepClient client(configuration(), clock);
    auto first = client.repairHelper(false, std::nullopt);
    ASSERT_TRUE(first.has_value());
    // The status goes to the log; the user reads what it means.
    EXPECT_EQ(first->message,
              "This copy of Tandrel is a development build, not signed by its publisher, so it cannot set up the helper. " +
                  std::string(kDevelopmentBuildAdvice));
    EXPECT_EQ(client.repairHelper(false, std::nullopt), first);
    EXPECT_EQ(effects.size(), 1u);  // nothing was tried again
    EXPECT_TRUE(client.repairHelper(true, std::nullopt).has_value());
    EXPECT_EQ(effects.size(), 2u);
}

// The file is overwritten between storing the decision and removing the quarantine. The client
// must compare the digest again at that point and stop before xattr or the daemon is touched.
TEST_F(WardkeepRegistrationTest, HelperChangedWhileAcceptedKeepsItsQuarantine) {
    tamperOnPersist = true;
    WardkeepClient client(configuration(), clock);
    auto failure = client.repairHelper(true, std::nullopt);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message, "The helper changed after it was accepted.");
    EXPECT_TRUE(xattr.invocations().empty());
    EXPECT_EQ(daemon->registerCalls, 0);
}

TEST_F(WardkeepRegistrationTest, InstalledCopyAndEmbeddedHelperChecks) {
    const fs::path apps = home.path() / "Applications";
    fs::create_directories(apps / "Tandrel.app");
    EXPECT_TRUE(WardkeepClient::isInstalledCopy(apps / "Tandrel.app", apps));
    // The third argument names the system-wide folder. The bundle lies there and not under the
    // user's folder, so this argument alone makes the difference to the next check.
    EXPECT_TRUE(WardkeepClient::isInstalledCopy(bundle, apps, systemApplications));
    EXPECT_FALSE(WardkeepClient::isInstalledCopy(bundle, apps));  // not the machine's /Applications
    const fs::path build = dir.path() / "build" / "Tandrel.app";
    fs::create_directories(build);
    EXPECT_FALSE(WardkeepClient::isInstalledCopy(build, apps, systemApplications));
    // A link in the user's Applications folder to the running bundle counts as installed.
    const fs::path otherHome = dir.path() / "other";
    fs::create_directories(otherHome / "Applications");
    // The link points at the build itself, so the check has to compare resolved locations and not
    // just parent folders.
    fs::create_directory_symlink(build, otherHome / "Applications" / "Tandrel.app");
    EXPECT_TRUE(WardkeepClient::isInstalledCopy(build, otherHome / "Applications"));

    auto config = configuration();
    config.registration.mainBundle = build;
    WardkeepClient fromBuild(config, clock);
    auto failure = fromBuild.repairHelper(true, std::nullopt);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message,
              "Open the installed, signed copy of Tandrel in /Applications to set up the helper. Preview builds cannot "
              "change its registration. " + std::string(kDevelopmentBuildAdvice));
    // The location is checked first, so not even the identity check has run.
    EXPECT_TRUE(effects.empty());

    auto missing = WardkeepClient::embeddedHelperURL(build);
    ASSERT_FALSE(missing.has_value());
    // No helper exists in this bundle. weakly_canonical resolves the part that exists and keeps
    // the rest, so the expected text matches the path the client reports.
    EXPECT_EQ(missing.error().message, "The embedded helper is missing at " + (fs::weakly_canonical(build) /
              "Contents/Library/LaunchServices/com.tandrel.pro.Wardkeep").string() + ". The existing registration was not changed.");
    EXPECT_TRUE(WardkeepClient::embeddedHelperURL(bundle).has_value());
    // Reading and writing stay allowed, so the missing execute permission is the one thing that
    // can cause the refusal.
    fs::permissions(helper, fs::perms::owner_read | fs::perms::owner_write);
    if (::geteuid() != 0) {  // root may execute any file, so access(X_OK) cannot refuse it
        EXPECT_FALSE(WardkeepClient::embeddedHelperURL(bundle).has_value());
    }
    fs::remove(helper);
    // The link leads to an executable regular file outside the bundle. The target would pass on
    // its own, so the refusal shows that the link itself is rejected.
    fs::create_symlink(dir.path() / "elsewhere", helper);
    std::ofstream(dir.path() / "elsewhere") << "x";
    fs::permissions(dir.path() / "elsewhere", fs::perms::owner_all);
    auto linked = WardkeepClient::embeddedHelperURL(bundle);
    ASSERT_FALSE(linked.has_value());
    EXPECT_NE(linked.error().message.find("is not a regular executable in this app"), std::string::npos);

    auto testHost = configuration();
    // The same bundle counts as installed without this flag, as the last line shows; the flag
    // overrides the location.
    testHost.registration.isTestHost = true;
    EXPECT_FALSE(WardkeepClient(testHost, clock).isInstalledApplicationCopy());
    EXPECT_TRUE(WardkeepClient(configuration(), clock).isInstalledApplicationCopy());
}

// A signed copy in the user's own Applications folder is an installed copy, but the helper runs as
// root and is installed only from the system-wide one: it is told so before any password is asked.
TEST_F(WardkeepRegistrationTest, TheUsersOwnCopyCannotSetUpTheHelper) {
    const fs::path own = home.path() / "Applications" / "Tandrel.app";
    // The helper is present and executable here, so the refusal below can only come from where the
    // bundle lies.
    dir.write("home/Applications/Tandrel.app/Contents/Library/LaunchServices/com.tandrel.pro.Wardkeep", "helper");
    fs::permissions(own / "Contents/Library/LaunchServices/com.tandrel.pro.Wardkeep", fs::perms::owner_all);
    auto config = configuration();
    config.registration.mainBundle = own;
    const std::string reason = "This copy of Tandrel runs from " + fs::weakly_canonical(own).string() +
                               ", in your own Applications folder, so it cannot set up the helper. The helper runs as "
                               "root and is installed only from the copy in the system-wide Applications folder, " +
                               (systemApplications / "Tandrel.app").string() +
                               ", which no user can change. An administrator can move Tandrel there. " +
                               std::string(kDevelopmentBuildAdvice);
    // A new client per pass keeps the first failure from being handed to the second repair, so
    // both kinds reach the location check themselves.
    for (const bool explicitRepair : {true, false}) {
        WardkeepClient client(config, clock);
        EXPECT_TRUE(client.isInstalledApplicationCopy());
        EXPECT_EQ(client.diagnoseSetup(), (WardkeepSetupState{WardkeepSetupState::Kind::cannotInstallHere, reason}));
        const WardkeepRepairRequiredError unavailable = client.unavailableHelperError();
        EXPECT_TRUE(unavailable.cannotInstallHere);
        EXPECT_EQ(unavailable.reason, reason);
        // Cleared after the diagnosis, so the empty list below speaks for repairHelper alone.
        effects.clear();
        auto failure = client.repairHelper(explicitRepair, std::nullopt);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(*failure, WardkeepClientError::blessingFailed(reason));
        EXPECT_TRUE(effects.empty());  // no administrator asked, nothing registered
        EXPECT_EQ(daemon->registerCalls, 0);
        EXPECT_TRUE(xattr.invocations().empty());
    }
    // The copy in the system-wide folder goes on to install.
    WardkeepClient system(configuration(), clock);
    // Same callbacks and daemon, only the bundle location differs. With nothing registered, the
    // diagnosis is notInstalled and carries no reason.
    EXPECT_EQ(system.diagnoseSetup(), (WardkeepSetupState{WardkeepSetupState::Kind::notInstalled, {}}));
    EXPECT_FALSE(system.repairHelper(true, std::nullopt).has_value());
    EXPECT_EQ(daemon->registerCalls, 1);
}

TEST_F(WardkeepRegistrationTest, OutdatedCheckAndActivationWait) {
    test::FakeWardkeepServer server(dir.path() / "wardkeep.sock");
    WardkeepClient client(configuration(), clock);
    EXPECT_TRUE(client.waitForHelperActivation(20));  // answers at once: one probe, no pause
    EXPECT_EQ(clock.now(), 0.0);
    EXPECT_FALSE(client.isHelperOutdated());
    // The starting version of the fake server passed as current just above; 14 is below the
    // required 15.
    server.setVersion("14");
    EXPECT_TRUE(client.isHelperOutdated());

    // A helper that never answers is not reported as outdated: 5 s, a 1.5 s pause, then 8 s.
    server.setHandler([](const WardkeepRequest&) {
        return test::FakeWardkeepServer::Answer{test::FakeWardkeepServer::Action::hold, {}};
    });
    // The calls above have already sent getVersion requests, so later counts are taken relative to
    // this one.
    const std::size_t before = server.count(WardkeepMethod::getVersion);
    const double start = clock.now();
    auto outdated = std::async(std::launch::async, [&] { return client.isHelperOutdated(); });
    // Time moves in small steps while the check sleeps, until it has finished; but never past a
    // wait for an answer before the server has the request it waits on (the first from the start,
    // the second once the pause has ended), so a slow writer cannot time out unsent.
    for (int i = 0; i < 20000 && outdated.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
        // 6.5 s is the first 5 s wait plus the 1.5 s pause. Before that moment one request must
        // have arrived, afterwards two, before the clock may move on.
        const std::size_t sent = clock.now() - start < 6.5 ? 1 : 2;
        if (clock.sleeperCount() > 0 && server.count(WardkeepMethod::getVersion) - before >= sent) clock.advance(0.5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A request that never arrived fails below; the check is let finish rather than left asleep.
    while (outdated.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock.advance(0.5);
    EXPECT_FALSE(outdated.get());
    // 5 + 1.5 + 8 = 14.5 s. The comparison allows for more because the clock moves in steps of 0.5
    // s.
    EXPECT_GE(clock.now(), 14.5);
    // The client may give up on its second request before the server has read it off the socket.
    server.waitForRequests(server.requests().size() - server.count(WardkeepMethod::getVersion) + before + 2,
                           std::chrono::seconds(30));
    EXPECT_EQ(server.count(WardkeepMethod::getVersion) - before, 2u);
}

// A program that is quitting ends the outdated check at once, whether it waits for an answer or
// in its pause: not outdated, and no time passes on the clock.
TEST_F(WardkeepRegistrationTest, AQuitEndsTheOutdatedCheckAtOnce) {
    test::FakeWardkeepServer server(dir.path() / "wardkeep.sock");
    server.setHandler([](const WardkeepRequest&) {
        return test::FakeWardkeepServer::Answer{test::FakeWardkeepServer::Action::hold, {}};
    });
    WardkeepClient client(configuration(), clock);
    const double start = clock.now();
    std::stop_source quitting;
    auto outdated = std::async(std::launch::async, [&] { return client.isHelperOutdated(quitting.get_token()); });
    // The stop must come while the client waits for its answer, so the request has to be on the
    // server first.
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));  // waiting for the first answer
    quitting.request_stop();
    ASSERT_EQ(outdated.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(outdated.get());
    // The clock was never advanced, so the check must have ended through the stop and not through
    // a timeout.
    EXPECT_EQ(clock.now(), start);
    // One request only: the stop also prevents the second probe.
    EXPECT_EQ(server.count(WardkeepMethod::getVersion), 1u);
}

TEST_F(WardkeepRegistrationTest, ReadinessRepairsAnUnregisteredHelperOnceThroughTheRecord) {
    // Empty at first, so nobody listens on the socket until the daemon service starts the helper.
    std::optional<test::FakeWardkeepServer> server;
    const fs::path socket = dir.path() / "wardkeep.sock";
    // The callback plays the launched helper by opening the server. The guard leaves a running
    // server in place if the callback runs again.
    auto recorded = std::make_shared<RecordedDaemonService>(dir.path() / "launchd", [&] {
        if (!server) server.emplace(socket);
    });
    auto config = configuration();
    config.registration.daemon = recorded;
    WardkeepClient client(config, clock);

    auto check = std::async(std::launch::async, [&] { return client.ensureHelperReachable(); });
    // Advancing before the client sleeps would not shorten its pause, so the test waits for the
    // sleeper first.
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(1);  // the pause between the two verifications
    auto outcome = check.get();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().description();
    EXPECT_EQ(recorded->status(), WardkeepDaemonStatus::enabled);
    EXPECT_TRUE(client.versionChecked());
    // This flag stays set after a successful repair and is what keeps the next episode from
    // starting another.
    EXPECT_TRUE(client.justInTimeRepairAttempted());

    // A second unreachable episode without an explicit repair starts no repair.
    server.reset();
    // Drops the existing connection, so the client has to connect anew and finds no server.
    client.invalidateConnection();
    ASSERT_TRUE(recorded->unregisterDaemon().has_value());
    auto again = std::async(std::launch::async, [&] { return client.ensureHelperReachable(); });
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(1);
    auto second = again.get();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message,
              "The secure helper still needs repair. Recovery data was preserved; repair the helper in Settings before "
              "retrying.");
    // Still not registered, which proves that no second repair ran.
    EXPECT_EQ(recorded->status(), WardkeepDaemonStatus::notRegistered);
}

TEST_F(WardkeepRegistrationTest, ReadinessReplacesAnOlderHelperAndTheProtocolCheckGivesUpAfterOneRepair) {
    test::FakeWardkeepServer server(dir.path() / "wardkeep.sock");
    server.setVersion("14");
    daemon->current = WardkeepDaemonStatus::enabled;
    // Registering swaps the answering version, as a real replacement would. The call below can run
    // on the test thread because the server answers at once.
    daemon->onRegister = [&] { server.setVersion("15"); };
    WardkeepClient client(configuration(), clock);
    auto ready = client.ensureHelperReachable();
    ASSERT_TRUE(ready.has_value()) << ready.error().description();
    EXPECT_EQ(std::count(effects.begin(), effects.end(), "unregister"), 1);
    EXPECT_TRUE(client.versionChecked());

    // A newer helper than required is never replaced automatically.
    WardkeepClient other(configuration(), clock);
    server.setVersion("16");
    auto refused = other.ensureHelperReachable();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "The registered helper is unavailable or outdated. Use Repair in Settings > Advanced. Automatic checks "
              "leave its registration unchanged.");

    // Protocol 2 before and after the automatic repair: incompatible, and no mutation is sent.
    server.setVersion("15");
    server.setProtocolVersion(2);
    // With nothing registered, the automatic repair can register directly. The hook sets the
    // version to 15 again but leaves the protocol at 2, so the second check fails as the first
    // did.
    daemon->current = WardkeepDaemonStatus::notRegistered;
    WardkeepClient third(configuration(), clock);
    const PrivilegedApplicationBundleRequest request(PrivilegedApplicationBundleMutation::removeStaging, "/x/Foo.app");
    auto mutation = third.performApplicationBundleMutation(request, 180);
    ASSERT_FALSE(mutation.has_value());
    // The arguments are the protocol the client requires, 1, and the one the server reported, 2.
    // std::get throws if the error is of another type.
    EXPECT_EQ(std::get<WardkeepClientError>(mutation.error()), WardkeepClientError::incompatibleProtocol(1, 2));
    EXPECT_EQ(server.count(WardkeepMethod::performApplicationBundleMutation), 0u);
    // Asked once before and once after the repair. The two clients above sent no such request, so
    // the total for the whole test is 2.
    EXPECT_EQ(server.count(WardkeepMethod::getApplicationBundleProtocolVersion), 2u);
}

}  // namespace
}  // namespace tandrel
