// A vendor package from its file to the installed application: a signed flat package holding a
// signed fixture application is inspected with the program's package tools, authenticated under
// a profile, installed by the real helper daemon (root when the tests run as root) into a
// root-owned application folder through the real client program, its receipt written, and the
// installed application read back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <atomic>
#include <fstream>

#include "RealWardkeep.h"
#include "base/Clock.h"
#include "base/Crypto.h"
#include "download/UpdateResourceScheduler.h"
#include "install/PackageArtifactInspector.h"
#include "install/VerifiedPackageExecutor.h"
#include "install/VerifiedPackageInstaller.h"
#include "platform/ProgramLocation.h"
#include "platform/RunningApplications.h"
#include "platform/StaticCode.h"
#include "process/ProcessRunner.h"
#include "support/FlatPackageWriter.h"
#include "support/HostileArchives.h"
#include "support/MachOFixtures.h"
#include "support/ModelFixtures.h"
#include "support/PackageTools.h"
#include "trust/SecurityInstalledCodeIdentityInspector.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// One team identifier ties the whole fixture together: the installer certificate, both application
// bundles, the trust profile and the package profile use it, so changing it in one place alone
// would make the checks disagree.
constexpr const char* kTeam = "ABCDE12345";

// The executor takes these only for its download road, which a package already on disk skips.
class UnusedDownloads final : public ArtifactDownloading {
public:
    std::expected<DownloadedArtifact, ArtifactDownloadError> download(const ArtifactDownloadRequest&, const ArtifactDownloadProgress&,
                                                                      std::stop_token) override {
        // ADD_FAILURE records the failure without stopping the test, so an error is returned as
        // well to give the caller a defined result.
        ADD_FAILURE() << "nothing is downloaded";
        return std::unexpected(ArtifactDownloadError::of(ArtifactDownloadError::Kind::cancelled));
    }
    void cancelActiveDownload(const Uuid&) override {}
    std::expected<void, ArtifactDownloadError> cancel(const Uuid&) override { return {}; }
};
class UnusedStaging final : public ArtifactStaging {
public:
    std::expected<StagedArtifact, ArtifactStagingError> stage(const ArtifactStagingRequest&, std::stop_token) override {
        ADD_FAILURE() << "nothing is staged";
        return std::unexpected(ArtifactStagingError::of(ArtifactStagingError::Kind::cancelled));
    }
    void cancel(const Uuid&) override {}
    // Cancelling and cleaning up succeed silently, unlike stage, so a caller may do either without
    // failing the test.
    std::expected<void, ArtifactStagingError> cleanup(const Uuid&) override { return {}; }
};

// Time that passes as soon as someone waits for it: the executor's polling and the controller's
// waits take no real time.
class InstantClock final : public Clock {
public:
    double now() const override { return now_.load(); }
    // Moves the time forward to the requested instant and returns at once. A stop request wins
    // over that: the result is false and the time stays where it was.
    bool sleepUntil(double instant, std::stop_token stop = {}) override {
        if (stop.stop_requested()) return false;
        double current = now_.load();
        // A failed exchange reloads current, so the loop ends as soon as another thread has
        // reached or passed the instant, and time never runs backwards. With the clock at 5,
        // waiting for 3 leaves it at 5 and waiting for 7 sets it to 7.
        while (current < instant && !now_.compare_exchange_weak(current, instant)) {
        }
        return true;
    }

private:
    std::atomic<double> now_{0};
};

// Progress texts in order, as the operation's log would show them.
struct RecordedProgress final : UpdateProgressReporter {
    // Progress messages and log lines share this one list, so comparing it as a whole also catches
    // an extra log line.
    std::vector<std::string> texts;
    void reportProgress(double, const std::optional<std::string>& message) override {
        // A report that carries only a fraction leaves no entry.
        if (message) texts.push_back(*message);
    }
    void log(std::string_view message, LogLevel) override { texts.emplace_back(message); }
};

// Each test gets its own daemon, certificate authority, package tools and pair of application
// bundles. SetUp leaves version 1.0 installed and keeps version 2.0 aside; package wraps 2.0 in a
// signed package, and runExecutor drives the installation with whichever installer the test hands
// it.
class VerifiedPackageEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body is then not run, so nothing reads the
        // optionals that are still empty at this point.
        if (!test::machOToolsAvailable()) GTEST_SKIP() << "clang-14, ld64.lld-14 or llvm-lipo-14 missing";
        host_ = ArchitectureContext::current().hostArch;
        const std::string architecture = host_ == CPUArchitecture::arm64 ? "arm64" : "x86_64";
        // The authority comes first because the tools take its root file and the bundles and
        // installer certificate below are issued from it.
        authority_.emplace(daemon_.folder() / "ca");
        bin_ = daemon_.brewPath().parent_path();
        tools_.emplace(bin_, authority_->rootFile(), daemon_.root());
        test::TestCertificateProfile installerProfile;
        installerProfile.kind = test::TestCertificateProfile::Kind::developerIdInstaller;
        // The package is signed with an installer certificate of its own, issued to the same team
        // as the application inside it.
        installer_ = authority_->issue(kTeam, "Example Corp", installerProfile);

        // Installed: Fixture 1.0 (100), root's, in the helper's application folder.
        installed_ = test::makeTeamSignedFixtureBundle(daemon_.folder() / "old", *authority_, kTeam, {architecture},
                                                       std::pair<std::string, std::string>{"1.0", "100"});
        // Until here installed_ is the folder the bundle was built in. The rename moves the
        // finished bundle as it is, and the next line points installed_ at its new place, which
        // the tests read from then on.
        fs::rename(installed_, daemon_.root() / "Applications/Fixture.app");
        installed_ = daemon_.root() / "Applications/Fixture.app";
        // The package: Fixture 2.0 (200).
        newApp_ = test::makeTeamSignedFixtureBundle(daemon_.folder() / "new", *authority_, kTeam, {architecture},
                                                    std::pair<std::string, std::string>{"2.0", "200"});
        // Started last, so the helper finds version 1.0 already in its application folder.
        daemon_.start();
    }

    // Describes a valid package, lets change alter the description, and only then writes it. An
    // altered package therefore still carries the installer identity and timestamp authority, and
    // a refusal comes from its contents. The file name is fixed, so a second call replaces the
    // package of the first.
    fs::path package(const std::function<void(test::TestFlatPackage&)>& change = {}) {
        test::TestFlatPackage value;
        test::TestPackageComponent component;
        component.folder = "fixture.pkg";
        component.identifier = "com.example.fixture.pkg";
        component.payload = test::payloadEntriesOf(newApp_, "Applications/Fixture.app");
        value.components = {component};
        value.identity = installer_;
        value.timestampAuthority = authority_->timestampAuthority();
        // The default argument is an empty function, and calling an empty std::function would
        // throw.
        if (change) change(value);
        // Where the program keeps its downloads: its private temporary folder, the client's own.
        const fs::path folder = daemon_.programDownloadFolder();
        const fs::path file = folder / "Fixture.pkg";
        test::writeTestFlatPackage(file, value);
        // Comes after the file is written, so that it applies to the package with every change
        // already in it.
        tools_->notarize(file);
        return file;
    }

    // The size and hash are taken from the artifact and so match the file on disk, while the
    // expected version 2.0 and build 200 are those of newApp_. Each call draws new random
    // identifiers, so two plans for the same package are not interchangeable.
    ArtifactExecutionPlan plan(const InstalledAppFingerprint& installed, const DownloadedArtifact& artifact) const {
        const Url origin = *Url::parse("https://downloads.example.com/fixture.json");
        return ArtifactExecutionPlan{
            .identity = ExecutionPlanIdentity{Uuid::random(), {std::string(64, 'f')}, Uuid::random(), SourceIdentifier::custom(), installed},
            .artifact = ArtifactCandidate::make("fixture.pkg", Url::parse("https://downloads.example.com/Fixture.pkg"), ArtifactType::pkg,
                                                {}, artifact.byteCount, artifact.sha256, std::nullopt, origin),
            .installStrategy = InstallStrategy::pkgInstall,
            .expectedBundleIdentifier = "com.example.fixture",
            .expectedVersion = NormalizedVersion::make("2.0"),
            .expectedBuild = "200",
            .minimumOSRequirement = MinimumOSRequirementEvidence::absent(),
            .sourceEvidence = SourceEvidence::make(SourceIdentifier::custom(), std::nullopt, std::nullopt, origin, {}),
            .publisherMigrationEnvelope = std::nullopt,
            .packageVerificationAuthorization = PackageVerificationAuthorization::registeredProfile("test.fixture.v1"),
            .verificationRequirements = {},
        };
    }

    // Copies the identity fields from the given plan rather than making its own. It must receive
    // the very plan that is executed, because the random identifiers of another plan would differ.
    ApplicationTrustProfile trust(const ArtifactExecutionPlan& plan) const {
        ApplicationTrustProfile out;
        out.applicationID = plan.identity.appID;
        out.candidateID = plan.identity.candidateID;
        out.candidateFingerprint = plan.identity.candidateFingerprint;
        out.source = plan.identity.source;
        out.installedFingerprint = plan.identity.installedFingerprint;
        out.expectedBundleIdentifier = "com.example.fixture";
        out.installedCodeIdentity = InstalledCodeIdentity::appleSigned(kTeam, "com.example.fixture", std::nullopt);
        return out;
    }

    // Prefixes are written as the package sees them, from the root of the installation volume:
    // /Applications/Fixture.app here is daemon_.root() / "Applications/Fixture.app" on disk.
    PackageVerificationProfile profile(std::set<std::string> prefixes = {"/Applications/Fixture.app"}) const {
        return test::makePackageProfile("test.fixture.v1", {SourceIdentifier::custom()}, "com.example.fixture", {kTeam},
                                        {"com.example.fixture.pkg"}, {"com.example.fixture.pkg"}, std::move(prefixes));
    }

    std::shared_ptr<PackageArtifactInspector> inspector() const {
        const CodeSigningAnchors anchors = *CodeSigningAnchors::fromFiles({authority_->rootFile()});
        // The hash is read from the built bundle instead of being written down, so the list of
        // notarized code follows the bundle whenever the fixture changes. The payload is made from
        // the same bundle, so the application in the package has this hash.
        const std::string cdhash = StaticCode::createWithPath(newApp_)->signingInformation()->cdhashHex();
        auto requirement = std::make_shared<SecurityAppleCodeNotarizationRequirementInspector>(
            std::make_shared<ListedNotarizations>(std::set<std::string>{cdhash}, std::set<std::string>{}), anchors);
        auto gatekeeper = std::make_shared<ProcessGatekeeperNotarizationAssessor>(runner_, bin_ / "absent-spctl");
        // The package tools come from the test's set, but machotool is the program's own. The
        // temporary folder lies inside the daemon's folder under a fixed name, so that tests can
        // look there for leftovers.
        PackageInspectionTools tools{tools_->tool("pkgutil"), tools_->tool("spctl"), ProgramLocation::current().tool("machotool"), {},
                                     daemon_.folder() / "user-tmp"};
        // Succeeds when the folder already exists, which matters because each runExecutor call
        // builds a new inspector over the same folder.
        fs::create_directories(tools.temporaryFolder);
        return std::make_shared<PackageArtifactInspector>(runner_, std::make_shared<SecurityInstalledCodeIdentityInspector>(anchors),
                                                          std::make_shared<SecurityStrictAppleCodeInspector>(anchors),
                                                          std::make_shared<SecurityAppleCodeNotarizationInspector>(requirement, gatekeeper),
                                                          tools);
    }

    // The helper's client is the signed client program: the installer hands it the four values.
    SemanticPrivilegedPackageInstaller helperInstaller() {
        // The returned installer captures this and must not outlive the fixture. It turns the
        // client's outcome into three results: status 0 is success, another status becomes
        // commandFailed with the client's message, and an outcome with no status becomes
        // connectionFailed.
        return SemanticPrivilegedPackageInstaller([this](const fs::path& path, const std::string& sha, std::int64_t count,
                                                         const std::string& team, double) -> std::expected<void, WardkeepClientError> {
            const auto run = daemon_.runClient(test::RealWardkeep::signedClient(), {"install-pkg", path.string(), sha, std::to_string(count), team});
            if (run.outcome.contains("status") && run.outcome["status"] == 0) return {};
            if (run.outcome.contains("status"))
                return std::unexpected(WardkeepClientError::commandFailed(run.outcome["status"].get<int>(), run.outcome["message"].get<std::string>()));
            return std::unexpected(WardkeepClientError::connectionFailed("no reply"));
        });
    }

    std::expected<PackageInstallationReceipt, UpdateErrorValue> runExecutor(const fs::path& pkg, const PackageVerificationProfile& chosen,
                                                                            VerifiedPackageInstalling& installer, RecordedProgress& progress) {
        const DownloadedArtifact artifact = VerifiedPackageExecutor::computeFileSHA256(pkg).value();
        // Needs an application at installed_, since the result is dereferenced unchecked. It must
        // also be captured before the installation, because it is the state the receipt reports as
        // the one before.
        const InstalledAppFingerprint before = *InstalledAppFingerprint::capture(installed_);
        const ArtifactExecutionPlan executed = plan(before, artifact);
        auto inspecting = inspector();
        VerifiedPackageExecutor::Dependencies dependencies;
        dependencies.architectureContext = ArchitectureContext::current();
        // Fixed at 15.0.0 so that the result does not depend on the system version of the machine
        // running the tests.
        dependencies.architectureContext.osVersion = {15, 0, 0};
        dependencies.downloader = &unusedDownloads_;
        dependencies.artifactStager = &unusedStaging_;
        // The dependencies hold a plain pointer, so the local inspecting has to stay alive until
        // the executor has returned.
        dependencies.inspector = inspecting.get();
        dependencies.installer = &installer;
        dependencies.processRunner = runner_;
        dependencies.scheduler = &scheduler_;
        // The registry knows just the profile under test, the same one that is passed to the call
        // below.
        dependencies.registry = PackageVerificationRegistry::make({chosen});
        dependencies.applicationController = &controller_;
        dependencies.installedExecutablePublisherInspector = &publisher_;
        dependencies.pkgutil = tools_->tool("pkgutil");
        // The helper's root plays the part of the system volume, which keeps the installation out
        // of the machine's real application folder.
        dependencies.installationVolume = daemon_.root();
        dependencies.clock = &clock_;
        VerifiedPackageExecutor executor(dependencies);
        // Both the plan and the trust profile derived from it are passed, so their identifiers
        // agree. The operation names the application to replace by its real path, root included.
        return executor.installAuthenticatedPackage(executed, trust(executed), VerifiedPackageOperation{Uuid::random(), installed_, nullptr, {}}, artifact,
                                                    artifact, {}, chosen, &progress);
    }

    // Declared first, so it is destroyed last: the other members hold paths into its folders.
    test::RealWardkeep daemon_;
    // This and the tools are optional because they can only be built in SetUp, from the daemon's
    // paths and after the check for the build tools.
    std::optional<test::TestCodeSigningAuthority> authority_;
    std::optional<test::TestPackageTools> tools_;
    test::TestSigningIdentity installer_;
    fs::path bin_;
    fs::path installed_;
    fs::path newApp_;
    CPUArchitecture host_ = CPUArchitecture::x86_64;
    std::shared_ptr<ProcessRunner> runner_ = std::make_shared<ProcessRunner>();
    UnusedDownloads unusedDownloads_;
    UnusedStaging unusedStaging_;
    UpdateResourceScheduler scheduler_;
    ProcRunningApplications applications_;
    InstantClock clock_;
    // Refers to applications_ and clock_, so both must stay declared above it to be constructed
    // earlier and destroyed later.
    WorkspaceVerifiedPackageApplicationController controller_{applications_, clock_};
    SecurityInstalledExecutablePublisherInspector publisher_{CodeSigningAnchors()};
};

TEST_F(VerifiedPackageEndToEndTest, ASignedPackageIsInstalledByTheHelperAndVerified) {
    const fs::path pkg = package();
    auto helper = helperInstaller();
    RecordedProgress progress;
    const auto receipt = runExecutor(pkg, profile(), helper, progress);
    // The daemon's log is printed with the error because the helper runs in another process and
    // its reasons would otherwise be lost.
    ASSERT_TRUE(receipt) << describe(receipt.error()) << "\n" << daemon_.log();

    EXPECT_EQ(receipt->profileIdentifier, "test.fixture.v1");
    EXPECT_EQ(receipt->installerTeamIdentifier, kTeam);
    EXPECT_EQ(receipt->observedReceiptIdentifiers, std::set<std::string>{"com.example.fixture.pkg"});
    // The receipt gives the path on the installation volume, without daemon_.root() in front.
    EXPECT_EQ(receipt->targetApplicationInstallationPath, "/Applications/Fixture.app");
    EXPECT_EQ(receipt->beforeFingerprint.version, "1.0");
    EXPECT_EQ(receipt->afterFingerprint.version, "2.0");
    EXPECT_EQ(receipt->afterFingerprint.build, "200");
    // The bundle is read again from disk, so the check does not rest on what the receipt says
    // about itself.
    const auto now = InstalledAppFingerprint::capture(installed_);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->version, "2.0");
    struct stat status {};
    ASSERT_EQ(::stat((installed_ / "Contents/Info.plist").c_str(), &status), 0);
    // Without root the helper cannot give files to root, so ownership is checked only in a
    // privileged run.
    if (daemon_.privileged()) {
        EXPECT_EQ(status.st_uid, 0u);
    }
    EXPECT_TRUE(fs::exists(tools_->receiptsFolder() / "com.example.fixture.pkg.plist"));
    // Compares the complete list, so a missing, additional or reordered message fails the test.
    EXPECT_EQ(progress.texts, (std::vector<std::string>{"Verifying installer and payload…", "Closing the application before installation…",
                                                        "Installing with the system installer. This step cannot be interrupted safely…",
                                                        "Verifying installation result…", "Verified package update complete"}));
    // The executor must have given back every lease it took from the scheduler by the time it
    // returns.
    EXPECT_TRUE(scheduler_.state().activeLeases.empty());
    // The inspector created this folder during the run; anything still in it is reported by path.
    for (const auto& entry : fs::directory_iterator(daemon_.folder() / "user-tmp")) ADD_FAILURE() << "left behind: " << entry.path();
}

// Each case departs from the valid package or the valid profile in one respect, so the expected
// text shows which check refused it. The executor gets an installer that reports a failure if it
// is called.
TEST_F(VerifiedPackageEndToEndTest, InspectionRefusesBeforeTheHelperIsAsked) {
    struct Case {
        const char* what;
        std::function<void(test::TestFlatPackage&)> change;
        PackageVerificationProfile chosen;
        std::string text;
    };
    // Only the last case changes the profile and leaves the package alone: it expects
    // com.example.other while the package holds com.example.fixture. The hidden file shows that a
    // neighbour in /Applications is not covered by the prefix /Applications/Fixture.app.
    const std::vector<Case> cases = {
        {"an unexpected component",
         [](test::TestFlatPackage& p) {
             test::TestPackageComponent extra;
             extra.folder = "extra.pkg";
             extra.identifier = "com.example.extra";
             // An explicitly empty payload: the component adds an identifier but no path, so the
             // identifier check is the one that has to answer.
             extra.payload = std::vector<test::TestPayloadEntry>{};
             p.components.push_back(extra);
         },
         profile(), "The package identifiers did not match the selected application."},
        {"a payload outside the profile",
         [](test::TestFlatPackage& p) {
             // The folder entry comes before its file, and the expected text names /Library, not
             // the file inside it. The leading dot of the payload path does not appear in the
             // message.
             p.components.front().payload->push_back(test::TestPayloadEntry::folder("./Library"));
             p.components.front().payload->push_back(test::TestPayloadEntry::file("./Library/evil.plist", "x"));
         },
         profile(), "The installer declared an unexpected payload path: /Library."},
        {"a hidden file beside the application",
         [](test::TestFlatPackage& p) { p.components.front().payload->push_back(test::TestPayloadEntry::file("./Applications/.evil.plist", "x")); },
         profile(), "The installer declared an unexpected payload path: /Applications/.evil.plist."},
        {"another application", {}, test::makePackageProfile("test.fixture.v1", {SourceIdentifier::custom()}, "com.example.other", {kTeam},
                                                              {"com.example.fixture.pkg"}, {}, {"/Applications/Fixture.app"}),
         "The installer did not contain the selected application."},
    };
    struct Refusing final : VerifiedPackageInstalling {
        std::expected<void, UpdateErrorValue> install(const AuthenticatedPackage&, const DownloadedArtifact&) override {
            // Returning success after this does not hide the call, because the recorded failure
            // already fails the test.
            ADD_FAILURE() << "the helper was asked";
            return {};
        }
    } refusing;
    for (const Case& item : cases) {
        RecordedProgress progress;
        // Every round overwrites the same package file and starts from version 1.0, which holds
        // because a refused package must leave the installed application alone.
        const auto result = runExecutor(package(item.change), item.chosen, refusing, progress);
        ASSERT_FALSE(result) << item.what;
        EXPECT_EQ(describe(result.error()), item.text) << item.what;
        EXPECT_EQ(InstalledAppFingerprint::capture(installed_)->version, "1.0") << item.what;
        // Temporary files must be gone after a refusal too, not only after a successful
        // installation.
        for (const auto& entry : fs::directory_iterator(daemon_.folder() / "user-tmp")) ADD_FAILURE() << "left behind: " << entry.path();
    }
}

TEST_F(VerifiedPackageEndToEndTest, AFailingInstallEndsWithItsErrorAndNoReceipt) {
    const fs::path pkg = package();
    // The installer itself fails: its status reaches the caller.
    fs::remove(bin_ / "installer");
    // The daemon is already running; the replaced script takes effect with the next installation.
    daemon_.writeScript(bin_ / "installer", "echo 'installer: The install failed.' >&2\nexit 3\n");
    auto helper = helperInstaller();
    RecordedProgress progress;
    auto failed = runExecutor(pkg, profile(), helper, progress);
    ASSERT_FALSE(failed);
    // The 3 is the exit status of the script above, carried through the helper, the client's
    // outcome and commandFailed into the text.
    EXPECT_EQ(describe(failed.error()), "The system installer failed with status 3.");
    // The leases must be returned on the failing road as well, or a later update could be left
    // waiting for them.
    EXPECT_TRUE(scheduler_.state().activeLeases.empty());

    // The installer reports success but the application is gone afterwards.
    fs::remove(bin_ / "installer");
    // The script ends with the status of rm, which is 0, so the helper sees a success and only the
    // executor's check of the result can notice the loss. This run has to come last: the
    // application is gone afterwards, and runExecutor needs one to start from.
    daemon_.writeScript(bin_ / "installer", "rm -rf '" + installed_.string() + "'\n");
    auto missing = runExecutor(pkg, profile(), helper, progress);
    ASSERT_FALSE(missing);
    EXPECT_EQ(describe(missing.error()), "The expected application was not present after the system installer finished.");
}

// Packages built to cost the reader memory or decoding time, handed to the real helper: its check
// of the package (the platform tool's signature check, run by root) ends with an error, the
// helper refuses the install and keeps serving, and the installed application is untouched.
TEST_F(VerifiedPackageEndToEndTest, PackagesBuiltToExhaustTheReaderAreRefusedByTheHelper) {
    // The factors give the scale: 64 * 1024 times 16,000 is 1,048,576,000, and 64 times 256 * 1024
    // is 16,777,216.
    const std::vector<std::pair<std::string, std::string>> packages = {
        {"a long folder name above many files", test::xarWithLongParent(64 * 1024, 16'000)},
        {"many entries on one stream", test::xarWithSharedStream(64, 256 * 1024)},
    };
    for (const auto& [what, bytes] : packages) {
        SCOPED_TRACE(what);
        const fs::path file = daemon_.programDownloadFolder() / "Hostile.pkg";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its mode is set and the client is started. Truncating matters because
        // both packages use the same name.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        // Sets the mode to exactly 0644, whatever the umask of the test process.
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        // Goes straight to the client instead of through runExecutor, whose inspection would come
        // before the helper. The hash and size given are the true ones for these bytes, so a
        // mismatch in either cannot be the cause of the refusal.
        const auto run = daemon_.runClient(test::RealWardkeep::signedClient(),
                                           {"install-pkg", file.string(), sha256Hex(ByteView(bytes)), std::to_string(bytes.size()), kTeam});
        // A status in the outcome means the client got an answer; a helper that had died over the
        // package would fail here, with its log shown.
        ASSERT_TRUE(run.outcome.contains("status")) << daemon_.log();
        EXPECT_EQ(run.outcome["status"], 77);
        EXPECT_EQ(run.outcome["message"], "Package signature or publisher revalidation failed");
        EXPECT_EQ(InstalledAppFingerprint::capture(installed_)->version, "1.0");
    }
    // The helper still answers: the valid package installs.
    auto helper = helperInstaller();
    RecordedProgress progress;
    // Uses the same daemon without a restart, and goes through the whole road from inspection to
    // receipt.
    const auto receipt = runExecutor(package(), profile(), helper, progress);
    ASSERT_TRUE(receipt) << describe(receipt.error()) << "\n" << daemon_.log();
}

}  // namespace
}  // namespace tandrel
