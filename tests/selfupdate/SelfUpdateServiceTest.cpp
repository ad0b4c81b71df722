#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/MainExecutor.h"
#include "platform/UserDefaults.h"
#include "selfupdate/SelfUpdateFixtures.h"
#include "selfupdate/SelfUpdateService.h"
#include "support/LocalHttpServer.h"
#include "support/Eventually.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using namespace tandrel::test;

// Takes the place of the real installer and fails unless succeeds is set, so a test that only
// cares about the download ends with "Installation failed: stub". The call count shows whether an
// image got past verification.
class RecordingInstaller final : public SelfUpdateInstalling {
public:
    SelfUpdateResult<SelfUpdateInstalledApplication> install(const std::filesystem::path& image,
                                                              const SelfUpdateReleaseManifest&,
                                                              const std::filesystem::path& target, std::stop_token) override {
        ++calls;
        // Measured during the call, which also proves the image is on disk at that moment:
        // file_size throws for a missing file.
        imageBytes = std::filesystem::file_size(image);
        if (succeeds) return SelfUpdateInstalledApplication{target, target.parent_path() / ".backup.app", Uuid::random(),
                                                            Uuid::random(), "1.2.0", "120"};
        return std::unexpected(SelfUpdateFailure(SelfUpdateError{SelfUpdateError::Kind::installFailed, "stub"}));
    }
    bool succeeds = false;
    std::atomic<int> calls{0};
    std::uintmax_t imageBytes = 0;
};

class RecordingRelauncher final : public SelfUpdateRelaunching {
public:
    std::expected<void, std::string> relaunch(const SelfUpdateInstalledApplication&) override {
        ++calls;
        return outcome;
    }
    // A default-constructed expected<void> holds success, so tests set this only to make the
    // hand-over fail.
    std::expected<void, std::string> outcome;
    std::atomic<int> calls{0};
};

// A release channel on a local HTTPS server reached under the storage host's real name.
class SelfUpdateServiceTest : public ::testing::Test {
protected:
    SelfUpdateServiceTest()
        : server(LocalHttpServer::Options{{std::string(kStorageHost), std::string(kCdnHost)}}), http(server.clientConfig()) {
        image = std::string(300'000, '\0');
        // A pattern that repeats after 251 bytes and not at a power of two, so blocks lost or
        // swapped in transfer would change the digest. Index 36, for example, gives 252 % 251 = 1.
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 % 251);
        // Digest and size must be set before publish(), which signs the release as it stands at
        // that moment. The image itself is not routed here; tests that download add that route.
        release.sha256 = sha256Hex(ByteView(image));
        release.byteCount = static_cast<std::int64_t>(image.size());
        publish();
    }

    // Serves the release as it is now, replacing earlier routes, so a test can change a field and
    // call this again. The manifest text is built once because the signature has to cover exactly
    // the bytes that are served.
    void publish() {
        const std::string manifest = release.manifest();
        server.route("GET", release.manifestPath(), CannedResponse::text(manifest));
        server.route("GET", release.signaturePath(), CannedResponse::text(SignedRelease::signature(stableKey, manifest)));
        server.route("GET", pointerPath, CannedResponse::text(release.pointer()));
    }

    // The service gets pointers to fixture members and callbacks that capture the fixture, so it
    // must be destroyed before them. Tests keep it in a local variable, which guarantees that.
    std::unique_ptr<SelfUpdateService> makeService() {
        SelfUpdateServiceDependencies dependencies;
        dependencies.deployment.storageHost = kStorageHost;
        dependencies.deployment.trustRoots = {stableKey.rawPublicKey(), betaKey.rawPublicKey()};
        dependencies.http = &http;
        dependencies.userDefaults = &defaults;
        dependencies.clock = &clock;
        dependencies.mainExecutor = &executor;
        dependencies.installer = &installer;
        dependencies.relauncher = &relauncher;
        dependencies.downloadDirectory = folder.path() / "Caches/Tandrel/SelfUpdate";
        dependencies.operatingSystemVersion = {14, 0, 0};
        // Doubles as the gate for holding a check: the service asks for the running application in
        // the middle of its work, and holdCheck() can block it there.
        dependencies.runningApplication = [this] {
            holdCheck();
            return SelfUpdateRunningApplication{"1.1.0", "110", "/Applications/Tandrel.app"};
        };
        // Pinned so that the validity of the signed manifest does not depend on the day the tests
        // run.
        dependencies.now = [] { return kMidValidity; };
        dependencies.terminateApplication = [this] { ++terminations; };
        return std::make_unique<SelfUpdateService>(std::move(dependencies));
    }

    // Runs a check on its own thread, letting the manual clock through its retry waits.
    void checkAdvancingRetries(SelfUpdateService& service, int failingAttempts) {
        // Read before the thread starts, so requests from earlier checks in the same test are not
        // taken for this one's.
        const std::size_t before = pointerRequests();
        std::jthread check([&] { service.checkForUpdates(false); });
        // A check makes three attempts with a wait after the first and the second, so three
        // failures still mean only two waits. The advance is 1 << 0 = 1 second, then 1 << 1 = 2.
        // Leaving the function joins the thread, so the check has ended when the caller looks at
        // the state.
        for (int wait = 1; wait <= std::min(failingAttempts, 2); ++wait) {
            // Once attempt `wait` has asked for the pointer, the only sleep to come is its own.
            ASSERT_TRUE(eventually([&] { return pointerRequests() >= before + static_cast<std::size_t>(wait); }));
            ASSERT_TRUE(clock.waitForSleepers(1));
            clock.advance(1 << (wait - 1));
        }
    }

    // Runs a user-started check to its end on its own thread, letting every retry wait through.
    void checkThroughRetries(SelfUpdateService& service) {
        // Declared before the thread so that it outlives it; the jthread joins first on the way
        // out.
        std::atomic<bool> done{false};
        std::jthread check([&] {
            service.checkForUpdates(false);
            done = true;
        });
        while (!done) {
            // Two seconds covers the longer of the two retry waits, so this loop need not know
            // which attempt is sleeping or whether any attempt fails.
            if (clock.sleeperCount() > 0) clock.advance(2);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // With `holding` set, a check stops inside its verification (where no stop reaches it) until
    // released; `held` counts the checks that got there.
    void holdCheck() {
        std::unique_lock lock(holdMutex);
        // Counted even when nothing is held, and not reset, so a test that holds a second check
        // waits for a count of 2. The notification wakes waitUntilHeld(), which shares this
        // condition variable with the held checks.
        ++held;
        holdChanged.notify_all();
        holdChanged.wait(lock, [this] { return !holding; });
    }
    // Call this before starting the check; one that has already passed the gate is not stopped.
    void holdChecks() {
        std::lock_guard lock(holdMutex);
        holding = true;
    }
    void releaseChecks() {
        std::lock_guard lock(holdMutex);
        holding = false;
        holdChanged.notify_all();
    }
    bool waitUntilHeld(int count) {
        std::unique_lock lock(holdMutex);
        // The limit turns a check that does not arrive into a failed assertion instead of a hung
        // test.
        return holdChanged.wait_for(lock, std::chrono::seconds(60), [&] { return held >= count; });
    }
    // Guards holding and held, which the test thread and the checking threads both use.
    std::mutex holdMutex;
    std::condition_variable holdChanged;
    bool holding = false;
    int held = 0;

    std::size_t pointerRequests() const {
        std::size_t count = 0;
        for (const auto& request : server.requests()) count += request.target == pointerPath;
        return count;
    }

    // A chain of `hops` redirects from `path` on the storage host to `target`, through the CDN host.
    void redirectChain(const std::string& path, int hops, const std::string& target) {
        std::string from = path;
        // Four hops from path P go P, /hop/1P, /hop/2P, /hop/3P, target, with statuses 302, 303,
        // 307 and 308; a fifth hop would use 301. A single hop leads straight to the target. With
        // a target on the CDN host, a chain of n hops therefore causes n requests there and one on
        // the storage host.
        for (int hop = 1; hop <= hops; ++hop) {
            const std::string next = hop == hops ? target : "/hop/" + std::to_string(hop) + path;
            const int status = std::array{301, 302, 303, 307, 308}[hop % 5];
            server.redirect(from, status, hop == hops ? next : "https://" + std::string(kCdnHost) + next);
            from = next;
        }
    }

    static constexpr std::string_view kCdnHost = "objects.cdn.test";
    std::string pointerPath = "/storage/v1/object/public/tandrel-releases/channels/stable/latest.json";
    // Members are initialised in this order: http needs the server's client configuration, and
    // defaults needs the folder.
    TempDir folder;
    LocalHttpServer server;
    HttpClient http;
    TestSigningKey stableKey, betaKey;
    SignedRelease release;
    std::string image;
    // Kept on disk under the temporary folder, so a second instance opened on the same place can
    // show what was really saved.
    UserDefaults defaults{folder.path() / "Preferences", "com.tandrel.pro"};
    ManualClock clock;
    ManualMainExecutor executor;
    RecordingInstaller installer;
    RecordingRelauncher relauncher;
    std::atomic<int> terminations{0};
};

TEST_F(SelfUpdateServiceTest, AReadyRelauncherLeadsToTheQuitAndAProcessThatStaysUpIsToldWhatToDo) {
    server.route("GET", release.artifactPath(), CannedResponse::text(image));
    installer.succeeds = true;
    auto service = makeService();
    const auto offered = TandrelRelease::fromManifest(*SelfUpdateReleaseManifest::fromJson(release.manifestJson()));
    // The call sleeps on the manual clock twice, so it needs its own thread while this one moves
    // time.
    std::jthread install([&] { service->downloadAndInstall(offered); });
    ASSERT_TRUE(clock.waitForSleepers(1));  // the quarter second before the terminate request
    EXPECT_EQ(service->state().installState, SelfUpdateService::InstallState::relaunching);
    clock.advance(0.25);
    // The quit request is posted to the main executor, so it has to be pumped until the request
    // arrives there. The callback only counts, which leaves the process running as the next step
    // requires.
    ASSERT_TRUE(eventually([&] {
        executor.runPending();
        return terminations.load() == 1;
    }));
    ASSERT_TRUE(clock.waitForSleepers(1));  // the still-running test
    EXPECT_FALSE(service->state().error);
    // With the first 0.25 this makes five seconds in all, after which the service reports that the
    // process is still up.
    clock.advance(4.75);
    // The message is set at the end of the call, so the state is read only after the join.
    install.join();
    const auto state = service->state();
    EXPECT_EQ(state.installState, SelfUpdateService::InstallState::relaunching);  // no second installation starts
    EXPECT_EQ(state.error,
              "The update is installed and recoverable, but Tandrel is still running. Quit and reopen Tandrel to finish.");
}

TEST_F(SelfUpdateServiceTest, AFailedHandOverShowsItsTextAndStaysOpen) {
    server.route("GET", release.artifactPath(), CannedResponse::text(image));
    installer.succeeds = true;
    relauncher.outcome = std::unexpected("The signed Tandrel relaunch helper is unavailable. The update remains recoverable; "
                                         "quit and reopen Tandrel manually.");
    auto service = makeService();
    // Runs on the test thread: a failed hand-over returns without the waits that precede and
    // follow a quit request, so nobody has to advance the clock.
    service->downloadAndInstall(TandrelRelease::fromManifest(*SelfUpdateReleaseManifest::fromJson(release.manifestJson())));
    EXPECT_EQ(service->state().installState, SelfUpdateService::InstallState::idle);
    EXPECT_EQ(service->state().error, relauncher.outcome.error());
    // Pumped first, because a quit request still waiting in the queue would leave the count at 0
    // and go unnoticed.
    executor.runPending();
    EXPECT_EQ(terminations.load(), 0);
}

TEST_F(SelfUpdateServiceTest, CheckRetriesUntilThePointerAnswers) {
    std::atomic<int> pointerRequests{0};
    server.route("GET", pointerPath, [&](const RecordedRequest&) {
        // Requests 1 and 2 get a 500 and the third gets the pointer. This local counter hides the
        // fixture's method of the same name, which the retry helper still uses.
        return ++pointerRequests <= 2 ? CannedResponse::text("busy", 500) : CannedResponse::text(release.pointer());
    });
    LogRecorder log;
    auto service = makeService();
    checkAdvancingRetries(*service, 2);

    auto state = service->state();
    ASSERT_TRUE(state.updateAvailable);
    EXPECT_EQ(state.updateAvailable->tag_name, "v1.2.0");
    EXPECT_FALSE(state.error);
    EXPECT_FALSE(state.isChecking);
    // The two retry waits add up to 1 + 2 = 3 seconds on the manual clock.
    EXPECT_GE(clock.now(), 3.0);
    EXPECT_EQ(server.requests().front().header("User-Agent"), "Tandrel-SelfUpdate");
    std::vector<std::string> retries;
    for (const auto& message : log.messages("SelfUpdate"))
        if (message.starts_with("Self-update check attempt")) retries.push_back(message);
    EXPECT_EQ(retries, (std::vector<std::string>{"Self-update check attempt 1 failed, retrying in 1s\u2026",
                                                 "Self-update check attempt 2 failed, retrying in 2s\u2026"}));
}

TEST_F(SelfUpdateServiceTest, MetadataStopsAtItsCapWhileStreaming) {
    auto service = makeService();
    const auto url = *Url::parse("https://" + std::string(kStorageHost) + "/cap");
    // Exactly the cap is accepted and one byte more is refused, which fixes the limit as
    // inclusive.
    const std::string exact(SelfUpdateService::pointerMaxBytes, 'x');
    server.route("GET", "/cap", CannedResponse::text(exact));
    EXPECT_TRUE(service->fetchSignedMetadata(url, SelfUpdateService::pointerMaxBytes));
    server.route("GET", "/cap", CannedResponse::text(exact + "x"));
    const std::string refused = "Download failed: Signed release metadata could not be fetched safely";
    EXPECT_EQ(describe(service->fetchSignedMetadata(url, SelfUpdateService::pointerMaxBytes).error()), refused);
    // A 304 has no body to exceed the cap; it is refused for its status, with the same text.
    server.route("GET", "/cap", CannedResponse::text("", 304));
    EXPECT_EQ(describe(service->fetchSignedMetadata(url, SelfUpdateService::pointerMaxBytes).error()), refused);

    // A pointer that never ends: the client can only finish by stopping at the cap, holding no more.
    server.route("GET", pointerPath, CannedResponse::endless(std::string(20 * 1024, ' ')));
    // Three failing attempts, and each must drop its connection, hence the three abandoned
    // responses expected below.
    checkAdvancingRetries(*service, 3);
    EXPECT_EQ(service->state().error, refused);
    EXPECT_TRUE(server.waitUntilAbandoned(3));
}

TEST_F(SelfUpdateServiceTest, DownloadIntegrityAgainstTheServer) {
    auto service = makeService();
    const auto dmg = folder.path() / "Caches/Tandrel/SelfUpdate/Tandrel.dmg";
    // Swaps the served image and runs a whole installation. Metadata stays valid throughout, so
    // only the image decides the outcome.
    auto install = [&](CannedResponse artifact) {
        server.route("GET", release.artifactPath(), std::move(artifact));
        service->downloadAndInstall(TandrelRelease{"v1.2.0", std::nullopt});
        return service->state();
    };

    std::string flipped = image;
    // One changed bit leaves the length right, so only the digest can reveal it.
    flipped[1234] ^= 0x01;
    auto state = install(CannedResponse::text(flipped));
    EXPECT_EQ(state.error, "The downloaded Tandrel update did not match the signed SHA-256 digest. Nothing was installed.");
    EXPECT_EQ(state.installState, SelfUpdateService::InstallState::idle);

    // Bytes past the signed size without an announced length (a body that never ends): the client
    // stops at the first byte too many, and the disk never holds more than the signed size.
    state = install(CannedResponse::endless(image, "application/octet-stream"));
    EXPECT_EQ(state.error, "The downloaded Tandrel update did not match the signed byte count. Nothing was installed.");
    // The partial file is still there after the refusal, which is what makes its size measurable.
    EXPECT_LE(std::filesystem::file_size(dmg), image.size());
    EXPECT_TRUE(server.waitUntilAbandoned(1));
    // Announces 300,001 bytes for a signed size of 300,000; the message is the same as for a body
    // that runs over.
    state = install(CannedResponse::text(image).withDeclaredLength(image.size() + 1));
    EXPECT_EQ(state.error, "The downloaded Tandrel update did not match the signed byte count. Nothing was installed.");
    EXPECT_EQ(installer.calls, 0);
    // Checked after three refused images: a release whose image fails verification must not raise
    // the accepted sequence.
    EXPECT_FALSE(defaults.hasKey("selfUpdate.lastAcceptedSequence.stable"));

    // A tag other than the freshly signed version downloads nothing.
    service->downloadAndInstall(TandrelRelease{"v1.1.9", std::nullopt});
    EXPECT_EQ(service->state().error,
              "Tandrel has no currently verified signed manifest for this update. Check again before installing.");

    // Chunked transfer announces no length, yet the right bytes pass. The missing length alone is
    // no reason to refuse.
    state = install(CannedResponse::text(image).asChunked());
    EXPECT_EQ(installer.calls, 1);
    EXPECT_EQ(installer.imageBytes, image.size());
    EXPECT_EQ(state.error, "Installation failed: stub");
    EXPECT_EQ(state.downloadProgress, 0);
    EXPECT_EQ(relauncher.calls, 0);
    // The verified candidate survives a failed installation, while the progress returns to 0.
    EXPECT_EQ(state.verifiedCandidate->manifest.sequence, release.sequence);
}

TEST_F(SelfUpdateServiceTest, TheAcceptedSequenceMayNotMoveBackwards) {
    server.route("GET", release.artifactPath(), CannedResponse::text(image));
    auto service = makeService();
    service->downloadAndInstall(TandrelRelease{"v1.2.0", std::nullopt});
    ASSERT_EQ(installer.calls, 1);
    // The stub installer failed, yet 7 is already stored: acceptance is recorded once the image is
    // verified, not once it is installed. A separate instance proves the value reached the disk.
    UserDefaults reread(folder.path() / "Preferences", "com.tandrel.pro");
    EXPECT_EQ(reread.object("selfUpdate.lastAcceptedSequence.stable")->asInteger(), 7);

    release.sequence = 6;
    release.releaseID = "rel-2026-0000";
    // Signed again with the trusted key, so the lower sequence is the only ground for refusing it.
    publish();
    // The refusal goes through the same retries as a failed fetch, so both waits have to be let
    // through.
    checkAdvancingRetries(*service, 3);
    EXPECT_EQ(service->state().error, "The signed release sequence moved backwards. The update was blocked.");
    EXPECT_EQ(service->state().updateAvailable, std::nullopt);

    // A stored text is no number.
    (void)defaults.setString("selfUpdate.lastAcceptedSequence.stable", "9");
    EXPECT_EQ(service->lastAcceptedSequence(), 0u);
}

TEST_F(SelfUpdateServiceTest, ABlockedInstallationFetchesNothing) {
    auto service = makeService();
    server.clearRequests();
    // Built by hand because makeService() sets no install policy. Trust roots and a current time
    // are not filled in, since the policy refuses before any metadata is read.
    auto paused = [&] {
        SelfUpdateServiceDependencies dependencies;
        dependencies.deployment.storageHost = kStorageHost;
        dependencies.http = &http;
        dependencies.userDefaults = &defaults;
        dependencies.clock = &clock;
        dependencies.mainExecutor = &executor;
        dependencies.installer = &installer;
        dependencies.relauncher = &relauncher;
        dependencies.installPolicy = [] { return SelfUpdatePolicyDecision{false, "Updates are paused."}; };
        return std::make_unique<SelfUpdateService>(std::move(dependencies));
    }();
    paused->downloadAndInstall(TandrelRelease{"v1.2.0", std::nullopt});
    EXPECT_EQ(paused->state().error, "Updates are paused.");
    EXPECT_EQ(paused->state().installState, SelfUpdateService::InstallState::idle);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SelfUpdateServiceTest, PeriodicScheduleWaitsSixHoursAndEndsWhenCancelled) {
    auto service = makeService();
    service->schedulePeriodicCheck();
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_TRUE(server.requests().empty());
    // One second short of the interval nothing may be fetched; the next advance completes it.
    clock.advance(SelfUpdateService::checkIntervalSeconds - 1);
    EXPECT_TRUE(server.requests().empty());
    clock.advance(1);
    // The check ran and the next cycle waits again.
    ASSERT_TRUE(eventually([&] { auto s = service->state(); return s.updateAvailable && !s.isChecking; }));
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(pointerRequests(), 1u);
    EXPECT_EQ(service->state().updateAvailable->tag_name, "v1.2.0");
    service->cancelPeriodicCheck();
    // The schedule's thread leaves its sleep on its own time after the cancel, so the count may
    // take a moment to reach 0.
    EXPECT_TRUE(eventually([&] { return clock.sleeperCount() == 0; }));
}

// Turning checks off never waits for a check under way (it is called on the main thread), and a
// period turned off during its first check does not go on to the six-hourly schedule.
TEST_F(SelfUpdateServiceTest, TurningChecksOffWaitsForNoCheckAndStartsNoSchedule) {
    auto service = makeService();
    // Set before the first check starts, so that it is certain to stop at the gate.
    holdChecks();
    const std::stop_token period = service->beginChecks();
    auto first = std::async(std::launch::async, [&] { service->runFirstCheckThenSchedule(period); });
    ASSERT_TRUE(waitUntilHeld(1));
    auto off = std::async(std::launch::async, [&] { service->cancelPeriodicCheck(); });
    // The check is still held here, so a cancel that waited for it would run into this limit.
    EXPECT_EQ(off.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    releaseChecks();
    first.get();
    // The check under way still publishes its result; cancelling the period only prevents the
    // schedule that would have followed.
    EXPECT_EQ(service->state().updateAvailable->tag_name, "v1.2.0");
    EXPECT_EQ(clock.sleeperCount(), 0u);  // no schedule waits

    // A check the schedule is running is left to end on its own, joined later.
    holdChecks();
    const std::stop_token again = service->beginChecks();
    service->schedulePeriodicCheck(again);
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(SelfUpdateService::checkIntervalSeconds);
    // The count is 2 because the first check of this test is included.
    ASSERT_TRUE(waitUntilHeld(2));
    off = std::async(std::launch::async, [&] { service->cancelPeriodicCheck(); });
    EXPECT_EQ(off.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The gate must open before stopAllChecks(), which waits for the running check; in the other
    // order neither would get any further.
    releaseChecks();
    service->stopAllChecks();
    EXPECT_FALSE(service->state().isChecking);
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

// Release hosts answer from behind redirects (object stores, CDNs): the metadata and the image follow
// them to https addresses on any host, a bounded number of times, and never to plain http.
TEST_F(SelfUpdateServiceTest, MetadataAndImageFollowRedirectsToHttpsOnly) {
    const std::string cdn = "https://" + std::string(kCdnHost);
    const auto moved = [&](const std::string& path) { return "/moved" + path; };
    // Puts copies of the four files under /moved, where the chains end. It is called again for
    // each refusal case below.
    const auto serveMoved = [&] {
        const std::string manifest = release.manifest();
        server.route("GET", moved(pointerPath), CannedResponse::text(release.pointer()));
        server.route("GET", moved(release.manifestPath()), CannedResponse::text(manifest));
        server.route("GET", moved(release.signaturePath()), CannedResponse::text(SignedRelease::signature(stableKey, manifest)));
        server.route("GET", moved(release.artifactPath()), CannedResponse::text(image));
    };
    serveMoved();
    auto service = makeService();

    // One hop for the pointer and the signature, several for the manifest and the image.
    redirectChain(pointerPath, 1, cdn + moved(pointerPath));
    redirectChain(release.signaturePath(), 1, cdn + moved(release.signaturePath()));
    redirectChain(release.manifestPath(), 4, cdn + moved(release.manifestPath()));
    // Uses the full number of allowed hops, so the limit itself is shown to be accepted; one more
    // is refused in the cases below.
    redirectChain(release.artifactPath(), SelfUpdateService::maxRedirectHops, cdn + moved(release.artifactPath()));
    checkThroughRetries(*service);
    ASSERT_FALSE(service->state().error) << *service->state().error;
    ASSERT_TRUE(service->state().updateAvailable);
    EXPECT_EQ(service->state().updateAvailable->tag_name, "v1.2.0");
    // Installing fetches pointer, manifest and signature afresh, so their redirect chains are
    // walked a second time.
    service->downloadAndInstall(*service->state().updateAvailable);
    EXPECT_EQ(installer.calls, 1);
    EXPECT_EQ(installer.imageBytes, image.size());
    EXPECT_EQ(service->state().error, "Installation failed: stub");
    std::size_t fromCdn = 0;
    for (const auto& request : server.requests()) {
        EXPECT_TRUE(request.overTls) << request.target;
        fromCdn += request.host() == kCdnHost;
    }
    // Every hop but the first of each chain, for the check, the revalidation and the image.
    EXPECT_EQ(fromCdn, 2 * (1u + 1u + 4u) + SelfUpdateService::maxRedirectHops);

    struct Case {
        std::string name;
        std::function<void()> arrange;
        // True where the metadata is sound and only the image redirect is bad. A check would
        // succeed there, so these cases go through an installation instead.
        bool imageOnly;
        std::string error;
    };
    const std::string tooMany = "The server redirected too many times.";
    const std::string downgrade = "The server redirected from a secure address to an insecure one.";
    const std::vector<Case> cases = {
        {"one hop too many for the pointer",
         [&] { redirectChain(pointerPath, SelfUpdateService::maxRedirectHops + 1, cdn + moved(pointerPath)); }, false, tooMany},
        {"the manifest to plain http",
         [&] { redirectChain(release.manifestPath(), 2, "http://" + std::string(kCdnHost) + moved(release.manifestPath())); },
         false, downgrade},
        {"the signature to another scheme",
         [&] { redirectChain(release.signaturePath(), 1, "ftp://" + std::string(kCdnHost) + moved(release.signaturePath())); },
         false, "The server redirected to an address that is not http or https."},
        {"one hop too many for the image",
         [&] {
             redirectChain(release.artifactPath(), SelfUpdateService::maxRedirectHops + 1, cdn + moved(release.artifactPath()));
         },
         true, tooMany},
        {"the image to plain http",
         [&] { redirectChain(release.artifactPath(), 1, "http://" + std::string(kCdnHost) + moved(release.artifactPath())); },
         true, downgrade},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the direct metadata routes, since a chain left over from the previous case
        // would fail in place of the one arranged here.
        publish();
        serveMoved();
        c.arrange();
        server.clearRequests();
        // A new service carries over no error or candidate. The stored sequence is shared and
        // already 7, and a release with an equal sequence is still accepted.
        auto fresh = makeService();
        const int installsBefore = installer.calls;
        if (c.imageOnly) {
            fresh->downloadAndInstall(TandrelRelease{"v1.2.0", std::nullopt});
        } else {
            checkThroughRetries(*fresh);
            EXPECT_FALSE(fresh->state().updateAvailable);
        }
        EXPECT_EQ(fresh->state().error, c.error);
        EXPECT_EQ(installer.calls, installsBefore);
        // Shows that the insecure address was refused before any request went to it, not after an
        // answer came back.
        for (const auto& request : server.requests()) EXPECT_TRUE(request.overTls) << request.target;
    }
}

// The version and build come from the running bundle's Info.plist as it is now; what it lacks, or
// an Info.plist that cannot be read, gives "0.0.0" and "0" (against which no release can be ordered,
// so a damaged copy is never taken for an older one).
TEST(SelfUpdateRunningApplication, VersionAndBuildComeFromTheBundleOrZero) {
    TempDir dir;
    const auto contents = dir.path() / "Tandrel.app" / "Contents";
    std::filesystem::create_directories(contents / "MacOS");
    const auto executable = contents / "MacOS" / "Tandrel";
    const auto plist = [](const std::string& entries) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries + "</dict></plist>\n";
    };
    struct Case {
        std::string name;
        std::optional<std::string> info;  // none: no Info.plist
        std::string version, build;
    };
    const std::vector<Case> cases = {
        {"both", plist("<key>CFBundleShortVersionString</key><string>1.4.0</string><key>CFBundleVersion</key><string>140</string>"),
         "1.4.0", "140"},
        {"no build", plist("<key>CFBundleShortVersionString</key><string>1.4.0</string>"), "1.4.0", "0"},
        {"a version that is no text", plist("<key>CFBundleShortVersionString</key><integer>2</integer><key>CFBundleVersion</key><string>140</string>"),
         "0.0.0", "140"},
        {"unreadable", "not a property list", "0.0.0", "0"},
        {"missing", std::nullopt, "0.0.0", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one bundle folder, so without this the "missing" case would read the
        // file left by the one before.
        std::filesystem::remove(contents / "Info.plist");
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // it is read back.
        if (c.info) std::ofstream(contents / "Info.plist") << *c.info;
        // The built-in values differ from those in the cases, so a wrong fallback inside a bundle
        // would show. Version and build fall back separately: a version stored as an integer gives
        // "0.0.0" while the build stays "140".
        const auto running = SelfUpdateRunningApplication::of(executable, "9.9.9", "999");
        EXPECT_EQ(running.bundleURL, dir.path() / "Tandrel.app");
        EXPECT_EQ(running.version, c.version);
        EXPECT_EQ(running.build, c.build);
    }
    // Outside a bundle, the version built into the program.
    const auto loose = SelfUpdateRunningApplication::of(dir.path() / "bin" / "Tandrel", "9.9.9", "999");
    EXPECT_TRUE(loose.bundleURL.empty());
    EXPECT_EQ(loose.version, "9.9.9");
    EXPECT_EQ(loose.build, "999");
}

}  // namespace
}  // namespace tandrel
