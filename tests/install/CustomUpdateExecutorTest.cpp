// The custom executor end to end: fixture applications updated from local HTTPS servers by a
// GitHub release ZIP, a custom rule's disk image and a Google Update download through the real
// download service, staging service, scheduler and transactional installer; the user's approval of
// an unverified download, unknown-source promotion, identity continuity, downgrades and the
// artifacts it refuses, each refusal leaving the installed application untouched.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "install/ArtifactExecutorFixture.h"
#include "install/CustomUpdateExecutor.h"
#include "execution/UpdateExecutionError.h"
#include "install/UpdateExecutorChecks.h"
#include "platform/BundleInfoPlist.h"
#include "support/ModelFixtures.h"
#include "trust/SecurityInstalledCodeIdentityInspector.h"
#include "trust/UnknownArtifactPromotionAuthenticator.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using C = UpdateErrorCategory;

// The process id keeps test processes that run at the same time from using the same bundle
// identifier.
const std::string kFoo = "com.example.custom." + std::to_string(::getpid());
const std::string kTeam = test::SignedAppFixtures::kTeam;

// The approval sheet, answered by the test: shown prompts are counted, `whileOpen` runs before
// the answer (posted, as a window would answer later).
class ScriptedTrustPrompts final : public UserSourceTrustPrompting {
public:
    explicit ScriptedTrustPrompts(MainExecutor& main) : main_(main) {}
    // Read after whileOpen has run and copied into the posted answer, so changing it later does
    // not alter an answer already on its way.
    bool approve = true;
    std::function<void()> whileOpen;
    std::vector<UserSourceTrustPrompt> shown;

    // A sheet could be shown at any time here, so whether one appears is decided by the
    // operation's permission to prompt, which run() sets from RunOptions::interactive.
    bool canPresent() const override { return true; }
    // The prompt is recorded before whileOpen runs, so a run that is refused because of what
    // whileOpen did still counts as one shown sheet.
    void present(const UserSourceTrustPrompt& prompt, std::function<void(bool, bool)> answered) override {
        shown.push_back(prompt);
        if (whileOpen) whileOpen();
        main_.post([answered = std::move(answered), approve = approve] { answered(approve, false); });
    }
    // Does not withdraw the posted answer: after a cancel the answer still arrives, and the run
    // has to end as a cancellation all the same.
    void dismiss() override {}

private:
    MainExecutor& main_;
};

// The defaults describe an unattended run with nobody to ask: no migration, no callback for either
// confirmation, no approval sheet. Designated initializers must name the fields in this order.
struct RunOptions {
    std::optional<AuthenticatedPublisherMigration> migration = {};
    PublisherMigrationAuthorizationRequester migrationAnswer = {};
    DowngradeRecoveryAuthorizationRequester downgradeAnswer = {};
    bool interactive = false;
};

// The order of the members matters, as they are destroyed in reverse. The executor goes first,
// because it holds a plain pointer to promotion; the trust store goes before storedTrust, which
// its callbacks read and write, and before prompts, to which it was given a pointer.
struct CustomExecutorTest : ::testing::Test, test::ArtifactExecutorFixture {
    ScriptedTrustPrompts prompts{main};
    // What the trust store has saved, kept in memory. Empty means that nothing was stored yet.
    std::optional<std::string> storedTrust;
    std::shared_ptr<UserSourceTrustStore> trust;
    std::unique_ptr<UnknownArtifactPromotionAuthenticator> promotion;
    std::unique_ptr<CustomUpdateExecutor> executor;
    std::vector<double> progressShown;  // the progress of the last run, as the operation showed it

    fs::path installed;
    // Content digest of the installed bundle before any run. expectUntouched() compares the
    // installed application with it, expectInstalled() the last-known-good copy.
    std::string originalDigest;
    AppInstallation installation;
    AppUpdateInfo update;
    ApplicationTrustProfile profile;

    // Builds from the bottom up: trust and promotion have to exist before makeExecutor() hands
    // them to the executor, and installFoo() comes last. On a skip the pointers stay null, which
    // does no harm since GoogleTest does not run the test body then.
    void SetUp() override {
        if (!test::machOToolsAvailable()) GTEST_SKIP() << "the LLVM Mach-O tools are not installed";
        makeInstaller();
        // The clock is a callback that reads wallNow at each call, so a test can move the time
        // after the store was made. The next two callbacks load and save the stored text; neither
        // of them ever reports an error.
        trust = UserSourceTrustStore::make(
            {main, [this] { return wallNow; }, &prompts},
            [this]() -> std::expected<std::optional<std::string>, std::string> { return storedTrust; },
            [this](std::string_view text) -> std::expected<void, std::string> {
                storedTrust = std::string(text);
                return {};
            },
            std::nullopt);
        promotion = std::make_unique<UnknownArtifactPromotionAuthenticator>(
            std::make_shared<SecurityInstalledCodeIdentityInspector>(apps.anchors()), validator, TypedPlanHosts{});
        // Uses the default tool directory. A test that needs scripted tools makes a second
        // executor for itself.
        executor = makeExecutor();
        installFoo(SourceIdentifier::github(), kTeam);
    }

    // toolDirectory is where the executor finds the "file" program. Every executor made here
    // shares the fixture's trust store and promotion authenticator, so a permission saved by the
    // test applies to all of them.
    std::unique_ptr<CustomUpdateExecutor> makeExecutor(fs::path toolDirectory = "/usr/bin") {
        ArtifactExecutorServices services = executorServices();
        services.wallClock = [this] { return wallNow; };
        CustomUpdateExecutor::Dependencies e = customExecutorDependencies(services);
        e.userSourceTrust = trust;
        e.processRunner = runner;
        e.toolDirectory = std::move(toolDirectory);
        // Not owned by the executor: promotion has to live at least as long as it does.
        e.unknownPromotionAuthenticator = promotion.get();
        return std::make_unique<CustomUpdateExecutor>(std::move(e));
    }

    // A team of nullopt gives an unsigned application; another team or identifier gives one that
    // breaks continuity with the installed Foo.
    AppOptions foo(std::optional<std::string> team = kTeam, std::string identifier = kFoo) const {
        AppOptions options;
        options.bundleIdentifier = std::move(identifier);
        options.team = std::move(team);
        return options;
    }

    // Foo 1.0 installed in a folder of its own, from `source`, and the update to 2.0 its profile
    // accepts: Apple-signed installations carry the source's digest as evidence, others nothing.
    void installFoo(const SourceIdentifier& source, std::optional<std::string> team, const std::string& folder = "Applications") {
        // SetUp() has already installed Foo here, and a test may install it again with another
        // source or signature. A last-known-good copy beside it is not removed, so a test that
        // updates successfully several times uses a new folder each time.
        fs::remove_all(dir / folder / "Foo.app");
        installed = makeApp(dir / folder, "1.0", foo(team));
        // Taken before any run; calling installFoo() again replaces it together with the
        // installation, the update and the profile.
        originalDigest = test::contentDigestOf(installed);
        installation = test::makeInstallation("1.0", "1.0", kFoo, installed, source.rawValue);
        installation.name = "Foo";
        update = test::makeCandidate("2.0", "2.0", source.rawValue);
        profile = {};
        profile.applicationID = installation.id;
        profile.candidateID = update.id;
        // planFor() copies this value into the plan's identity, so profile and plan agree about
        // the candidate.
        profile.candidateFingerprint = {std::string(64, 'c')};
        profile.source = source;
        // Captured from the bundle just written. A test that changes the installed bundle
        // afterwards has a profile that describes its earlier state.
        profile.installedFingerprint = *InstalledAppFingerprint::capture(installed);
        profile.expectedBundleIdentifier = kFoo;
        // Set for every source; it says how the download travels, not who published it.
        profile.sourceEvidence.usesHTTPSTransport = true;
        // With a team the profile expects an Apple signature of that team and identifier. Without
        // one there is no publisher to compare with, and the user's approval decides.
        if (team) {
            profile.installedCodeIdentity = InstalledCodeIdentity::appleSigned(*team, kFoo, std::nullopt);
            profile.sourceEvidence.authentication.insert(
                AcceptedSourceAuthentication::of(AcceptedSourceAuthentication::Kind::artifactSHA256, std::string(64, 'd')));
        } else {
            profile.installedCodeIdentity = InstalledCodeIdentity::unsignedCode();
        }
    }

    // The plan for the artifact at `url` (its bytes announced, unless none), belonging to the profile.
    ArtifactExecutionPlan planFor(const std::string& url, ArtifactType kind, const std::optional<std::string>& bytes,
                                  const std::string& origin, std::optional<std::string> releaseIdentifier = std::nullopt) {
        // Both texts have to be valid URLs, because the results are dereferenced without a check.
        const Url artifactURL = *Url::parse(url);
        const Url originURL = *Url::parse(origin);
        std::optional<std::int64_t> size;
        std::optional<std::string> digest;
        // Without bytes the plan announces neither size nor digest, so one plan can be run against
        // different contents served at the same URL.
        if (bytes) {
            size = std::int64_t(bytes->size());
            digest = sha256Hex(*bytes);
        }
        ArtifactCandidate artifact = ArtifactCandidate::make("Foo-2.0", artifactURL, kind, {}, size, digest, std::nullopt, originURL);
        // Copied from the profile at the time of the call. A plan made before installFoo() would
        // still name the earlier installation and source, so tests make their plans after it.
        const ExecutionPlanIdentity identity{profile.candidateID, profile.candidateFingerprint, profile.applicationID,
                                             profile.source, profile.installedFingerprint};
        // A disk image is mounted and copied from. All other kinds, also those the executor
        // refuses, get the strategy that replaces the application.
        const InstallStrategy strategy = kind == ArtifactType::dmg ? InstallStrategy::mountDmgCopy : InstallStrategy::replaceApp;
        // The fields are given by position, so their order has to follow the struct. The version
        // comes from update, which is why a test that wants another version changes update before
        // it makes the plan.
        return ArtifactExecutionPlan{identity,
                                     std::move(artifact),
                                     strategy,
                                     kFoo,
                                     NormalizedVersion::make(update.latestVersion),
                                     update.latestVersion,
                                     MinimumOSRequirementEvidence{},
                                     SourceEvidence::make(profile.source, std::move(releaseIdentifier), std::nullopt, originURL,
                                                          {SourceAuthenticationEvidence::httpsTransport()}),
                                     std::nullopt,
                                     std::nullopt,
                                     {}};
    }
    // A GitHub release asset of owner/foo, tag v2.0, served by the local server.
    ArtifactExecutionPlan gitHubRelease(ArtifactType kind, const std::string& bytes, bool announceBytes = true) {
        // The kind supplies the extension: zip gives
        // /owner/foo/releases/download/v2.0/Foo-2.0.zip. The same path is served locally and used
        // in the plan's github.com URL.
        const std::string path = "/owner/foo/releases/download/v2.0/Foo-2.0." + std::string(rawValue(kind));
        serve(path, bytes);
        return planFor("https://github.com" + path, kind, announceBytes ? std::optional(bytes) : std::nullopt,
                       "https://github.com/owner/foo/releases/tag/v2.0");
    }

    // What a test looks at after a run. The operation is shared, so its log and progress can still
    // be read once the run has ended.
    struct Run {
        std::shared_ptr<AppUpdateOperation> operation;
        std::expected<std::optional<UnknownPromotionReceipt>, UpdateErrorValue> result;
        std::vector<std::string> lines() const {
            std::vector<std::string> out;
            for (const auto& line : operation->logMessages()) out.push_back(line.message);
            return out;
        }
        // Compares whole messages; a line that merely contains the text does not count.
        bool logged(const std::string& line) const {
            const auto all = lines();
            return std::find(all.begin(), all.end(), line) != all.end();
        }
        // For tests that expect an UpdateFailure. An error of another type is reported as a test
        // failure here, and an empty failure is returned instead of a null reference, so the
        // comparisons that follow fail normally. After a success the empty failure comes back as
        // well.
        const UpdateFailure& failure() const {
            static const UpdateFailure none{};
            if (result) return none;
            const auto* found = std::get_if<UpdateFailure>(&result.error());
            EXPECT_NE(found, nullptr) << describe(result.error());
            return found ? *found : none;
        }
    };
    // One run on a worker thread while this (main) thread pumps the main executor.
    Run run(const ArtifactExecutionPlan& plan, RunOptions options = {}) {
        // Done before the operation is made, since it receives update: operation and plan then
        // name the same download.
        update.downloadURL = plan.artifact.url;
        // The empty result counts as a success without a receipt until the worker overwrites it.
        Run r{AppUpdateOperation::make({main, [this] { return wallNow; }}, installation, update, context), {}};
        r.operation->permitsUserSourceTrustPrompt = options.interactive;
        CustomUpdateExecutor::Request request;
        request.operation = r.operation;
        // The request borrows the plan and the profile. Both outlive it, because the worker is
        // joined before this method returns.
        request.plan = &plan;
        request.trustProfile = &profile;
        request.publisherMigration = options.migration;
        request.requestPublisherMigrationAuthorization = options.migrationAnswer;
        request.requestDowngradeRecoveryAuthorization = options.downgradeAnswer;
        std::vector<double>& shown = progressShown;
        shown.clear();
        // The operation is captured as a plain pointer; r keeps it alive for as long as the
        // subscription lasts. The subscription ends when this method returns, so progressShown
        // holds the values of this run alone.
        SignalSubscription progress = r.operation->didChange.subscribe([&shown, op = r.operation.get()](auto field) {
            if (field == AppUpdateOperation::Field::progress) shown.push_back(op->progress());
        });
        std::atomic<bool> done = false;
        std::thread worker([&] {
            r.result = executor->execute(request);
            // Set after the result is stored, so the pump below does not stop before there is a
            // result.
            done = true;
        });
        // The approval sheet and the observers are served by the main executor, so the worker
        // could wait for them forever if this thread did not pump. This is an EXPECT because the
        // join has to follow in any case: destroying a thread that was not joined ends the
        // process.
        EXPECT_TRUE(main.runUntil([&] { return done.load(); }, std::chrono::seconds(120)));
        worker.join();
        // Delivers what was posted between the last pump and the end of the worker, so that the
        // log and the progress are complete when the test reads them.
        main.runPending();
        return r;
    }

    // The ASSERTs end this helper, not the calling test. The version is read from the bundle on
    // disk and not from the result, so a run that reports success without replacing anything fails
    // here.
    void expectInstalled(const Run& r, const std::string& version = "2.0") {
        ASSERT_TRUE(r.result) << describe(r.result.error());
        EXPECT_EQ(readBundleVersions(installation)->version, version);
        // The replaced application has to be kept beside the new one with its content unchanged.
        EXPECT_EQ(test::contentDigestOf(installed.parent_path() / ".Foo.tandrel-last-known-good.app"), originalDigest);
        // The durable record is found by the operation's id and has to verify. After a finished
        // installation it stands at cleanupPending.
        auto record = journal.verifyEnvelope(r.operation->id());
        ASSERT_TRUE(record) << record.error().description();
        EXPECT_EQ(record->phase, DurableTransactionPhase::cleanupPending);
        EXPECT_EQ(record->source, profile.source);
        EXPECT_TRUE(r.logged("Installation complete"));
        EXPECT_TRUE(r.logged("Update installed successfully"));
        EXPECT_EQ(r.operation->progress(), 1.0);
        EXPECT_TRUE(scheduler.state().activeLeases.empty());
        // The highest number of leases held at one time. A second lease taken before the first was
        // given back would make it 2.
        EXPECT_EQ(mostHeld, 1u);
    }
    // Of use until the first successful run in a folder. After that the digest differs and the
    // last-known-good copy exists, so a test puts its refusals before its success.
    void expectUntouched(const Run& r) {
        EXPECT_EQ(test::contentDigestOf(installed), originalDigest);
        EXPECT_FALSE(fs::exists(installed.parent_path() / ".Foo.tandrel-last-known-good.app"));
        EXPECT_TRUE(scheduler.state().activeLeases.empty());
        EXPECT_FALSE(r.logged("Installation complete"));
    }
};

// ---- what arrived ----

TEST_F(CustomExecutorTest, TheExtensionDecidesFirstThenTheBytesThenTheMimeType) {
    const fs::path folder = dir / "detect";
    fs::create_directories(folder);
    // The stream is a temporary, so the file is flushed and closed before its path is returned.
    const auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(folder / name, std::ios::binary) << bytes;
        return folder / name;
    };
    // The mark of a disk image is looked for near the end of the file. "image" is 6 + 600 + 4 =
    // 610 bytes long, with "koly" as the last four.
    const std::string koly = std::string(600, '\0') + "koly";
    // The first two rows set name against content: Update.zip ends like a disk image and is still
    // a ZIP, Update.DMG begins like a ZIP and is still a disk image, whatever the case of the
    // extension. Files without a known extension go by their bytes. One shorter than a signature,
    // or one that does not exist, is unsupported and not an error.
    const struct {
        fs::path file;
        DetectedArtifactType expected;
    } cases[] = {
        {write("Update.zip", "disk image bytes" + koly), DetectedArtifactType::zip},
        {write("Update.DMG", "PK\x03\x04 a ZIP named as a disk image"), DetectedArtifactType::dmg},
        {write("Setup.mpkg", "anything"), DetectedArtifactType::pkg},
        {write("archive", "PK\x03\x04rest"), DetectedArtifactType::zip},
        {write("package", "xar!\x00\x1c"), DetectedArtifactType::pkg},
        {write("image", "header" + koly), DetectedArtifactType::dmg},
        {write("tiny", "abc"), DetectedArtifactType::unsupported},
        {write("compressed", std::string("\x1f\x8b\x08\x00", 4) + "gzip stream"), DetectedArtifactType::unsupported},
        {write("compressed2", "BZh91AY&SY bzip2 stream"), DetectedArtifactType::unsupported},
        {write("notes.bin", "plain text\n"), DetectedArtifactType::unsupported},
        {folder / "missing", DetectedArtifactType::unsupported},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(executor->detectArtifactType(c.file, Uuid::random()), c.expected) << c.file.filename();
    }

    // Without a known name or signature, "file" names the type.
    const fs::path tools = dir / "tools";
    fs::create_directories(tools);
    // Replaces the scripted "file" program. The stream is closed at the end of its statement,
    // before the script is made executable and run.
    const auto fakeFile = [&](const std::string& script) {
        std::ofstream(tools / "file") << "#!/bin/sh\n" << script << "\n";
        fs::permissions(tools / "file", fs::perms::owner_all);
    };
    const auto scripted = makeExecutor(tools);
    // Neither the name nor the content says anything, so detection gets as far as the scripted
    // program.
    const fs::path unknown = write("download", "no signature at all");
    // The output is trimmed before it is compared, and a blank one counts as unknown. With a
    // failing exit status even a good answer is dropped: "application/zip" followed by exit 1 is
    // unsupported.
    const struct {
        std::string script;
        DetectedArtifactType expected;
    } mime[] = {
        {"echo application/zip", DetectedArtifactType::zip},
        {"echo '  application/x-apple-diskimage  '", DetectedArtifactType::dmg},
        {"echo application/x-xar", DetectedArtifactType::pkg},
        {"echo application/octet-stream", DetectedArtifactType::unsupported},
        {"echo application/gzip", DetectedArtifactType::unsupported},
        {"echo application/x-bzip2", DetectedArtifactType::unsupported},
        {"echo application/x-zip-compressed", DetectedArtifactType::zip},
        {"echo application/zip; exit 1", DetectedArtifactType::unsupported},
        {"echo '   '", DetectedArtifactType::unsupported},
    };
    for (const auto& c : mime) {
        fakeFile(c.script);
        EXPECT_EQ(scripted->detectArtifactType(unknown, Uuid::random()), c.expected) << c.script;
    }
    // Answers only when the first two arguments are -b and --mime-type; otherwise the script
    // prints nothing and fails. This checks how the program is called.
    fakeFile("[ \"$1 $2\" = \"-b --mime-type\" ] && echo application/zip");
    const auto named = scripted->mimeType(unknown, Uuid::random());
    // Two layers: the outer one says whether the call itself went through, the inner one whether a
    // type was found.
    ASSERT_TRUE(named);
    EXPECT_EQ(*named, std::optional<std::string>("application/zip"));
}

// ---- the three sources ----

TEST_F(CustomExecutorTest, AGitHubReleaseZipACustomRuleDiskImageAndAGoogleUpdateEachReplaceTheApplication) {
    const struct {
        SourceIdentifier source;
        ArtifactType kind;
        std::string url;
        std::string origin;
    } sources[] = {
        {SourceIdentifier::github(), ArtifactType::zip, "https://github.com/owner/foo/releases/download/v2.0/Foo-2.0.zip",
         "https://github.com/owner/foo/releases/tag/v2.0"},
        {SourceIdentifier::custom(), ArtifactType::dmg, "https://downloads.example.com/foo/Foo-2.0.dmg",
         "https://downloads.example.com/foo/releases.json"},
        {SourceIdentifier::googleUpdate(), ArtifactType::dmg, "https://dl.google.com/release2/foo/Foo-2.0.dmg",
         "https://dl.google.com/service/update2"},
        // Announced as a tar archive, but the bytes are a ZIP: what arrives decides.
        {SourceIdentifier::github(), ArtifactType::tar, "https://github.com/owner/foo/releases/download/v2.0/Foo-2.0.tar",
         "https://github.com/owner/foo/releases/tag/v2.0"},
    };
    for (const auto& s : sources) {
        SCOPED_TRACE(s.source.rawValue);
        SCOPED_TRACE(rawValue(s.kind));
        // A folder for each source and kind, because GitHub appears twice. Sharing one would leave
        // the last-known-good copy of the ZIP run beside the application of the tar run.
        installFoo(s.source, kTeam, "Applications-" + s.source.rawValue + "-" + std::string(rawValue(s.kind)));
        // Both records grow over the whole test, so they are cleared to describe this source
        // alone.
        granted.clear();
        mostHeld = 0;
        // The tar row is given a ZIP on purpose, while its plan still says tar.
        const std::string bytes = archive(s.kind == ArtifactType::dmg ? ArtifactType::dmg : ArtifactType::zip, "2.0", foo());
        serve(Url::parse(s.url)->path(), bytes);
        const Run r = run(planFor(s.url, s.kind, bytes, s.origin));
        expectInstalled(r);
        EXPECT_FALSE(r.result->has_value());  // a receipt only for a promoted unknown-source artifact
        // One lease at a time: download, staging, commit; the accepted trust decision names the new bytes.
        EXPECT_EQ(granted, (std::vector{UpdateMutationResourceClass::artifactDownload,
                                        UpdateMutationResourceClass::artifactStaging,
                                        UpdateMutationResourceClass::directAppCommit}));
        // Counts the decision files that contain the digest of the application at the installed
        // path. That is the new one by now, so the decision is tied to the bytes that were really
        // installed.
        std::size_t decisions = 0;
        for (const auto& entry : fs::directory_iterator(decisionStore.rootDirectory())) {
            decisions += test::fileBytes(entry.path()).find(test::contentDigestOf(installed)) != std::string::npos;
        }
        EXPECT_EQ(decisions, 1u);
        // This line names the announced kind, so the tar row logs "tar" here and then the ZIP
        // extraction below, which follows the detected type.
        EXPECT_TRUE(r.logged("Selected " + std::string(rawValue(s.kind)) +
                             " artifact; publisher authentication follows staging."));
        EXPECT_TRUE(r.logged("Downloading from publisher host " + *Url::parse(s.url)->host() + "."));
        EXPECT_TRUE(r.logged(s.kind == ArtifactType::dmg ? "Mounting DMG read-only..." : "Validating and extracting ZIP..."));
        for (const char* line : {"Selecting the verified application bundle...", "Authenticating staged application...",
                                 "Verifying system compatibility...", "Architecture validation passed (arm64)"}) {
            EXPECT_TRUE(r.logged(line)) << line;
        }
        EXPECT_FALSE(r.logged("Publisher identity is unverified; checking user source permission."));
        // 0.1 before the download, its shares up to 0.7, then the stages.
        ASSERT_GE(progressShown.size(), 6u);
        EXPECT_DOUBLE_EQ(progressShown.front(), 0.1);
        // The last five values are the end of the download and the four steps after it. Together
        // with the 0.1 at the start that makes the six values required above. They are compared
        // with a tolerance because they are floating-point numbers.
        const std::vector<double> stages(progressShown.end() - 5, progressShown.end());
        const std::vector<double> expected{0.7, 0.835, 0.895, 0.898, 1.0};
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(stages[i], expected[i], 1e-9) << i;
    }
}

// ---- the user's approval of an unverified download ----

TEST_F(CustomExecutorTest, AnUnverifiedGitHubDownloadNeedsTheUsersApprovalOfExactlyTheseBytes) {
    installFoo(SourceIdentifier::github(), std::nullopt);  // unsigned: no publisher to verify
    const std::string bytes = archive(ArtifactType::zip, "2.0", foo(std::nullopt));
    const auto plan = gitHubRelease(ArtifactType::zip, bytes);
    const std::string needsApproval =
        "This download needs your approval. Open the app's update individually to review and trust it, or allow "
        "unattended updates for its source in Settings \u2192 Apps. Nothing was installed.";

    // Unattended: refused, nothing asked.
    Run r = run(plan);
    EXPECT_EQ(r.failure().category, C::installationFailed);
    EXPECT_EQ(r.failure().message, needsApproval);
    EXPECT_TRUE(r.logged("Publisher identity is unverified; checking user source permission."));
    EXPECT_TRUE(prompts.shown.empty());
    expectUntouched(r);

    // The staged application changes while the sheet is open: refused.
    prompts.whileOpen = [&] {
        // The staging folder's name is chosen during the run, so the file is searched for below
        // the common root.
        for (const auto& entry : fs::recursive_directory_iterator(dir / "Tandrel/Staging")) {
            if (entry.path().filename() == "notes.txt") {
                // Adds the owner's write bit and keeps the others, so that the append also works
                // on a staged file that was made read-only.
                fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
                std::ofstream(entry.path(), std::ios::app) << "changed";
            }
        }
    };
    // approve is still true, so the user's answer is yes and the refusal comes from the changed
    // content alone.
    r = run(plan, {.interactive = true});
    EXPECT_EQ(r.failure().message, "The downloaded app changed after it was reviewed. Nothing was installed.");
    EXPECT_EQ(prompts.shown.size(), 1u);
    expectUntouched(r);

    // So does the downloaded file.
    prompts.whileOpen = [&] {
        // One more byte on each downloaded file is enough to change its digest, while the staged
        // application stays as it was.
        for (const auto& entry : fs::recursive_directory_iterator(dir / "Tandrel/Artifacts")) {
            if (entry.is_regular_file()) std::ofstream(entry.path(), std::ios::app | std::ios::binary) << "x";
        }
    };
    r = run(plan, {.interactive = true});
    EXPECT_EQ(r.failure().message, "The downloaded app changed after it was reviewed. Nothing was installed.");
    expectUntouched(r);

    // The user declines: a cancellation, no failure of its own.
    prompts.whileOpen = {};
    // whileOpen was emptied first, so the content is unchanged and the answer is the one reason
    // left to stop.
    prompts.approve = false;
    r = run(plan, {.interactive = true});
    ASSERT_FALSE(r.result);
    // Checked with the helper and not through failure(), since a declined sheet must not look like
    // a failed installation.
    EXPECT_TRUE(isExecutorCancellation(r.result.error()));
    expectUntouched(r);

    // The user approves: exactly this download is installed, and the sheet named its digest.
    prompts.approve = true;
    r = run(plan, {.interactive = true});
    expectInstalled(r);
    EXPECT_TRUE(r.logged("User permission accepted for this exact download. Publisher remains unverified."));
    // Four sheets: two with changed content, one declined, one approved. The unattended run showed
    // none, and no earlier answer was reused for the same bytes.
    ASSERT_EQ(prompts.shown.size(), 4u);
    // The first 32 of the digest's 64 hexadecimal digits are looked for, so the test does not
    // depend on how the rest is laid out.
    EXPECT_NE(prompts.shown.back().details.find(sha256Hex(bytes).substr(0, 32)), std::string::npos);
    EXPECT_EQ(prompts.shown.back().messageText, "Trust this download for Foo?");
}

TEST_F(CustomExecutorTest, ATrustedSourceThatAllowsUnattendedInstallsApprovesWithoutAPrompt) {
    installFoo(SourceIdentifier::github(), std::nullopt);
    const auto plan = gitHubRelease(ArtifactType::zip, archive(ArtifactType::zip, "2.0", foo(std::nullopt)));
    // Made from the same plan and profile the run uses, so the saved permission matches the
    // download.
    const auto scope = UserTrustedSourceScope::make(plan, profile, TypedPlanHosts{});
    ASSERT_TRUE(scope);
    // The scope is the repository, not the release page: /releases/tag/v2.0 is dropped, so the
    // permission does not hang on one tag.
    EXPECT_EQ(scope->origin, "https://github.com/owner/foo");
    // The last value of the entry allows unattended installs. The run below is unattended, so
    // without this entry it would end in the refusal that asks for approval.
    ASSERT_TRUE(trust->save(true, {UserTrustedSource{Uuid::random(), *scope, "Foo", wallNow, true}}));
    const Run r = run(plan);
    expectInstalled(r);
    EXPECT_TRUE(prompts.shown.empty());
    EXPECT_TRUE(r.logged("User permission accepted for this exact download. Publisher remains unverified."));
}

TEST_F(CustomExecutorTest, ACancelWhileTheApprovalIsOpenEndsAsACancellation) {
    installFoo(SourceIdentifier::github(), std::nullopt);
    const auto plan = gitHubRelease(ArtifactType::zip, archive(ArtifactType::zip, "2.0", foo(std::nullopt)));
    prompts.whileOpen = [&] {
        // The plan execution service's cancel reaches the executor while the user decides.
        ASSERT_TRUE(trust->pendingRequest());
        // The operation's id is taken from the pending request, since run() has not returned the
        // operation yet.
        executor->cancel(trust->pendingRequest()->operationID);
    };
    // The sheet still answers yes after the cancel, because approve is true. The cancel came first
    // and has to win.
    const Run r = run(plan, {.interactive = true});
    ASSERT_FALSE(r.result);
    EXPECT_TRUE(isExecutorCancellation(r.result.error())) << describe(r.result.error());
    expectUntouched(r);
}

// ---- unknown-source promotion ----

TEST_F(CustomExecutorTest, AnUnknownSourceUpdateIsInstalledOnlyWhenItsPublisherIsProven) {
    installFoo(SourceIdentifier::unknownFallback(), kTeam);
    // installFoo() added an accepted digest for the signed application. It is taken away so that
    // the source vouches for nothing and the signature has to prove the publisher.
    profile.sourceEvidence.authentication.clear();
    // Serves the bytes and makes the plan for them in one step. The last argument is the release
    // identifier, which comes back in the receipt as the discovery origin.
    const auto unknownPlan = [&](const std::string& bytes) {
        serve("/foo/Foo-2.0.zip", bytes);
        return planFor("https://downloads.example.com/foo/Foo-2.0.zip", ArtifactType::zip, bytes,
                       "https://downloads.example.com/foo/latest-mac.yml", "boundedGitHubResolver");
    };
    const std::string prefix =
        "Tandrel downloaded the update for Foo, but couldn't prove that it came from Foo's publisher. Nothing was "
        "installed. Reason: ";

    // Signed by another team: not promoted.
    Run r = run(unknownPlan(archive(ArtifactType::zip, "2.0", foo("ZYXWV98765"))));
    EXPECT_EQ(r.failure().category, C::unknownCandidateNotAuthenticated);
    // Both teams are named, the staged one first, so the user can see why the publisher was not
    // proven.
    EXPECT_EQ(r.failure().message, prefix + "The staged app was signed by Team ID ZYXWV98765, but the installed app is "
                                            "signed by Team ID " + kTeam + ".");
    EXPECT_EQ(r.failure().context.artifactType, ArtifactType::zip);
    EXPECT_TRUE(r.logged("Selected bounded zip candidate for quarantined inspection."));
    expectUntouched(r);

    // Announced as anything but a ZIP or a disk image: refused before the download.
    auto package = unknownPlan("xar! bytes");
    package.artifact.kind = ArtifactType::pkg;
    // Earlier runs have already made requests, so the number is compared before and after instead
    // of with zero.
    const std::size_t requests = server.requests().size();
    r = run(package);
    EXPECT_EQ(r.failure().category, C::unknownCandidateNotAuthenticated);
    EXPECT_EQ(r.failure().message, prefix + "The candidate was not a bounded ZIP or read-only DMG application update.");
    EXPECT_EQ(server.requests().size(), requests);

    // The installed publisher's own signature: promoted, installed, and the receipt says how.
    const std::string bytes = archive(ArtifactType::zip, "2.0", foo());
    r = run(unknownPlan(bytes));
    expectInstalled(r);
    ASSERT_TRUE(r.result->has_value());
    // The first star opens the expected value, the second the optional receipt; both were checked
    // just above.
    const UnknownPromotionReceipt& receipt = **r.result;
    EXPECT_EQ(receipt.operationID, r.operation->id());
    // The digest of the downloaded ZIP as it was served, not that of the application inside it.
    EXPECT_EQ(receipt.observedArtifactSHA256, sha256Hex(bytes));
    EXPECT_EQ(receipt.discoveryOrigin, UnknownArtifactDiscoveryOrigin::boundedGitHubResolver);
    EXPECT_EQ(receipt.observedTeamIdentifier, kTeam);
    EXPECT_TRUE(receipt.trustMechanisms.contains(UnknownPromotionTrustMechanism::appleTeamContinuity));
    EXPECT_TRUE(r.logged("Unknown-source candidate promoted after strict publisher authentication."));
    EXPECT_TRUE(r.logged("Unknown-source inspection preflight passed; trust is not yet granted."));
}

// ---- identity continuity ----

TEST_F(CustomExecutorTest, AnotherBundleIdentifierOrTeamIsRefusedWithoutAnAuthenticatedMigration) {
    // Another bundle identifier: not selected from the archive.
    Run r = run(gitHubRelease(ArtifactType::zip, archive(ArtifactType::zip, "2.0", foo(kTeam, kFoo + ".other"))));
    EXPECT_EQ(r.failure().category, C::bundleIdentityMismatch);
    expectUntouched(r);

    // Another team under the same identifier: the strict validation refuses it.
    r = run(gitHubRelease(ArtifactType::zip, archive(ArtifactType::zip, "2.0", foo("ZYXWV98765"))));
    ASSERT_FALSE(r.result);
    // Read with categoryOf, which does not require the error to be an UpdateFailure as failure()
    // does.
    EXPECT_EQ(categoryOf(r.result.error()), C::candidatePublisherMismatch) << describe(r.result.error());
    expectUntouched(r);
}

TEST_F(CustomExecutorTest, AnAuthenticatedMigrationToANewIdentifierIsInstalledOnceTheUserConfirmsIt) {
    const std::string replacement = kFoo + ".next";
    const std::string bytes = archive(ArtifactType::zip, "2.0", foo(kTeam, replacement));
    AuthenticatedPublisherMigration migration;
    migration.migrationIdentifier = Uuid::random();
    migration.envelopeDigest = std::string(64, 'e');
    migration.existingBundleIdentifier = kFoo;
    migration.replacementBundleIdentifier = replacement;
    // The line break is there on purpose: the confirmation request has to show the reason on one
    // line, as checked below.
    migration.reason = "The app moved\nto a new identifier";
    // Ties the migration to the candidate of this profile, which is also the one in the plan.
    migration.candidateFingerprint = profile.candidateFingerprint;
    migration.authenticatedAt = wallNow;

    // Nobody to ask: refused after the replacement was validated.
    Run r = run(gitHubRelease(ArtifactType::zip, bytes), {.migration = migration});
    EXPECT_EQ(r.failure().category, C::publisherMigrationConfirmationRequired);
    EXPECT_EQ(r.failure().message, "This authenticated publisher change requires an individual, one-time confirmation in "
                                   "Tandrel. Nothing was installed.");
    expectUntouched(r);

    // A migration for another replacement does not cover this one.
    auto other = migration;
    // The archive still holds the identifier ending in .next, so this migration does not fit it
    // and the run ends like one without a migration.
    other.replacementBundleIdentifier = kFoo + ".elsewhere";
    r = run(gitHubRelease(ArtifactType::zip, bytes), {.migration = other});
    EXPECT_EQ(r.failure().category, C::bundleIdentityMismatch);
    expectUntouched(r);

    // Confirmed once, for exactly this request: the new identity replaces the old one.
    std::vector<PublisherMigrationConfirmationRequest> asked;
    r = run(gitHubRelease(ArtifactType::zip, bytes),
            {.migration = migration,
             .migrationAnswer = [&](const PublisherMigrationConfirmationRequest& request, std::stop_token) {
                 asked.push_back(request);
                 // The user may take long to answer, so no lease may be held meanwhile; other
                 // updates would have to wait for it.
                 EXPECT_TRUE(scheduler.state().activeLeases.empty());
                 // The authorization is made from the request itself, so it covers exactly what
                 // was asked.
                 return std::optional(PublisherMigrationAuthorization::approving(request, wallNow));
             }});
    ASSERT_TRUE(r.result) << describe(r.result.error());
    // run() has joined the worker, so the list is complete when it is read here.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].replacementBundleIdentifier, replacement);
    EXPECT_EQ(asked[0].reason, "The app moved to a new identifier");
    // The application stays at its old path, Foo.app, and only the identifier inside it is new.
    EXPECT_EQ(bundleIdentifierFromInfoPlist(installed), replacement);
}

TEST_F(CustomExecutorTest, AnOlderReleaseAsksTheRecoveryConfirmationOnce) {
    // Changed before the plan is made, because planFor() copies the version from update. With 1.0
    // installed, 0.9 is a downgrade.
    update.latestVersion = "0.9";
    update.latestBuildNumber = "0.9";
    const auto plan = gitHubRelease(ArtifactType::zip, archive(ArtifactType::zip, "0.9", foo()));
    Run r = run(plan);
    EXPECT_EQ(r.failure().category, C::downgradeRecoveryNotAuthorized);
    EXPECT_EQ(r.failure().message,
              "This older version can only be installed through Tandrel's explicit recovery confirmation. Nothing was "
              "installed.");
    expectUntouched(r);

    std::vector<DowngradeRecoveryRequest> asked;
    r = run(plan, {.downgradeAnswer = [&](const DowngradeRecoveryRequest& request, std::stop_token) {
                       asked.push_back(request);
                       // As with the migration, no lease is held while the user decides.
                       EXPECT_TRUE(scheduler.state().activeLeases.empty());
                       return std::optional(DowngradeRecoveryAuthorization::approving(request, wallNow));
                   }});
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].proposedVersion, "0.9");
    expectInstalled(r, "0.9");
}

// ---- what it refuses ----

TEST_F(CustomExecutorTest, PackagesAndUnexpectedKindsAreNeverOpened) {
    // Announced as a package: refused before a byte is fetched.
    auto plan = gitHubRelease(ArtifactType::pkg, "xar! package bytes");
    Run r = run(plan);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(categoryOf(r.result.error()), C::pkgVerificationRequired);
    // The name shown is the last part of the download URL, which gitHubRelease() built from the
    // kind.
    EXPECT_EQ(describe(r.result.error()), UnverifiedPackageExecutionError{"Foo-2.0.pkg"}.description());
    EXPECT_TRUE(server.requests().empty());
    // The refusal comes before the scheduler is asked, so not even a download lease was granted.
    EXPECT_TRUE(granted.empty());

    // Announced as a tar archive: the bytes decide. A compressed tar is nothing installable, and
    // no ZIP error is reported for it.
    plan = gitHubRelease(ArtifactType::tar, std::string("\x1f\x8b\x08\x00", 4) + "compressed tar");
    r = run(plan);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(describe(r.result.error()), "Unsupported format: The downloaded artifact is not a verified app, ZIP, or DMG");
    // This one request belongs to the tar run; the package before it was not fetched.
    EXPECT_EQ(server.requests().size(), 1u);
    expectUntouched(r);

    // A custom rule's download announced as unknown: what arrives decides, and nothing but a ZIP or
    // a disk image goes on.
    installFoo(SourceIdentifier::custom(), kTeam);
    serve("/foo/latest", "xar!\x00\x1c package bytes");
    // Announces no size and no digest, so the same plan serves for both contents below.
    plan = planFor("https://downloads.example.com/foo/latest", ArtifactType::unknown, std::nullopt,
                   "https://downloads.example.com/foo/releases.json");
    r = run(plan);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(categoryOf(r.result.error()), C::pkgVerificationRequired);
    // Replaces what the server returns for the same path; the plan stays as it is.
    serve("/foo/latest", "plain text, not an application");
    r = run(plan);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(describe(r.result.error()), "Unsupported format: The downloaded artifact is not a verified app, ZIP, or DMG");
    EXPECT_EQ(granted, std::vector{UpdateMutationResourceClass::artifactDownload});
    expectUntouched(r);

    // From the App Store (and not adopted by Homebrew): nothing is fetched.
    fs::create_directories(installed / "Contents/_MASReceipt");
    // One letter is enough: the refusal follows from a receipt being there. It also changes the
    // bundle's digest, so expectUntouched() cannot be used after this run.
    std::ofstream(installed / "Contents/_MASReceipt/receipt") << "r";
    const std::size_t requests = server.requests().size();
    r = run(gitHubRelease(ArtifactType::zip, "bytes"));
    EXPECT_EQ(r.failure().category, C::sourceConflictAppStore);
    EXPECT_EQ(server.requests().size(), requests);
}

}  // namespace
}  // namespace tandrel
