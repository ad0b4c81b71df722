/*
 * Checks what happens after an update: comparing the bundle on disk with the application as it was
 * before, and writing the history entry. The fixture builds a real bundle in a temporary folder
 * and pairs it with an operation that remembers version 1.0, build 100. Verification is then run
 * over combinations of source, disk version, build and architecture. The history test needs no
 * verification run, since it hands the service an accepted result made by hand.
 */
#include "operations/UpdateVerificationService.h"

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "base/MainExecutor.h"
#include "model/BinarySlices.h"
#include "operations/AppUpdateOperation.h"
#include "platform/UserDefaults.h"
#include "settings/PreferencesStore.h"
#include "settings/UpdateHistoryEntry.h"
#include "support/BundleBuilder.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// Supplies no override dictionary, so the architecture expected by the tests comes from the
// context set up in the fixture.
class NoOverrides final : public ArchitectureOverrideReading {
public:
    std::optional<ArchitectureOverrideDictionary> architectureOverrideDictionary() const override { return std::nullopt; }
};

// Members are declared in order of use: the store is built from `defaults`, `main` and `clock`,
// and the service from the store and `overrides`. Destruction runs in reverse, so the service goes
// first.
struct UpdateVerificationServiceTest : ::testing::Test {
    test::TempDir dir;
    ManualMainExecutor main;
    ManualClock clock;
    UserDefaults defaults{dir / "config", "com.tandrel.pro"};
    std::unique_ptr<PreferencesStore> store;
    NoOverrides overrides;
    ArchitectureContext arm;
    std::unique_ptr<UpdateVerificationService> service;

    void SetUp() override {
        PreferencesStore::Options o;
        o.homeFolder = dir / "home";
        // A fixed time, which also lets the history test tell the wall clock from the time in the
        // evidence.
        o.wallClock = [] { return 1'700'000'000.0; };
        store = std::make_unique<PreferencesStore>(defaults, main, clock, std::move(o));
        // Host, process and preferred architecture all agree on arm64, so the result does not
        // depend on the machine running the tests.
        arm.hostArch = arm.processArch = arm.preferredArch = CPUArchitecture::arm64;
        // Has to come after the store exists and `arm` is filled in, because both are passed to
        // the constructor here.
        service = std::make_unique<UpdateVerificationService>(arm, *store, overrides);
    }

    // Editor 1.0 (100) as installed before the update, the bundle on disk as given.
    std::shared_ptr<AppUpdateOperation> operation(const std::string& provider, std::map<std::string, std::string> payload,
                                                  const std::string& diskVersion, const std::string& diskBuild,
                                                  std::vector<std::string> architectures,
                                                  std::optional<std::string> promisedBuild = "200") {
        // Writes the state after the update. The installation record below holds the state before
        // it, so the two can differ in version, build and architecture.
        const fs::path app = test::BundleBuilder(dir.path())
                                 .name("Editor")
                                 .bundleIdentifier("com.example.editor")
                                 .version(diskVersion)
                                 .build(diskBuild)
                                 .executable("Editor", std::move(architectures))
                                 .write();
        AppInstallation installation = test::makeInstallation("1.0", "100", "com.example.editor", app, provider);
        installation.name = "Editor";
        // Installed before the update as an Apple-silicon application.
        InstalledAppIdentity identity = AppInstallation::resolvedIdentity(installation);
        // Set by hand because the bundle on disk already stands for the updated application and in
        // some rows contains x86_64 alone.
        identity.detectedBinaryArchitectures = BinarySlices{true, false};
        installation = AppInstallation::withIdentity(installation, identity);
        return AppUpdateOperation::make({main, {}}, installation,
                                        test::makeCandidate("2.0", promisedBuild, provider, std::move(payload)), arm);
    }
};

TEST_F(UpdateVerificationServiceTest, ChecksVersionAndArchitectureOnDisk) {
    const std::map<std::string, std::string> download = {{"downloadURL", "https://downloads.example.com/editor.zip"}};
    struct Row {
        const char* name;
        std::string provider;
        std::map<std::string, std::string> payload;
        std::string version, build;
        std::vector<std::string> architectures;
        std::optional<std::string> promisedBuild;
        std::optional<std::string> failure;  // none: verified
        // Most failing rows can leave this out; the architecture row overrides it.
        UpdateErrorCategory category = UpdateErrorCategory::installationFailed;
    };
    // Any change from 1.0 (100) is enough: build 101 passes although 200 was promised. With
    // nothing changed, the check still passes if the promised build equals the one on disk, as
    // with 100 and 100. The first two rows are unchanged and also lack arm64, so they pass only
    // because no check is applied to them.
    const std::vector<Row> rows = {
        {"App Store never tested", "appStore", {{"appStoreID", "497"}}, "1.0", "100", {"x86_64"}, "200", std::nullopt},
        {"a website action is not tested", "custom", {{"websiteURL", "https://example.com"}}, "1.0", "100", {"x86_64"}, "200",
         std::nullopt},
        {"changed version, arm64", "custom", download, "2.0", "200", {"arm64"}, "200", std::nullopt},
        {"only the build changed", "custom", download, "1.0", "101", {"arm64", "x86_64"}, "200", std::nullopt},
        {"1.0 to 1.0.0 is a change", "custom", download, "1.0.0", "100", {"arm64"}, "200", std::nullopt},
        {"nothing changed", "custom", download, "1.0", "100", {"arm64"}, "200", "Installed version did not change after update."},
        {"nothing changed, promised build reached", "custom", download, "1.0", "100", {"arm64"}, "100", std::nullopt},
        {"Homebrew command not checked for a change", "homebrew", {{"token", "editor"}}, "1.0", "100", {"arm64"}, "200",
         std::nullopt},
        {"required architecture missing", "custom", download, "2.0", "200", {"x86_64"}, "200",
         "Installed app does not include required arm64 architecture after update.", UpdateErrorCategory::wrongArchitecture},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the previous row's bundle, so that no executable or property list from it can
        // affect this one.
        fs::remove_all(dir / "Editor.app");
        const auto op = operation(row.provider, row.payload, row.version, row.build, row.architectures, row.promisedBuild);
        const auto verified = service->verifyInstalledUpdate(*op);
        if (!row.failure) {
            // The message is read only after a failure, since a verified result has no error to
            // ask for.
            EXPECT_TRUE(verified) << (verified ? "" : verified.error().message);
            continue;
        }
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error().message, *row.failure);
        EXPECT_EQ(verified.error().category, row.category);
        EXPECT_EQ(verified.error().context.artifactType, ArtifactType::app);
    }
    // Without an executable the architecture cannot be told.
    fs::remove_all(dir / "Editor.app");
    const auto op = operation("custom", download, "2.0", "200", {"arm64"});
    // Version 2.0 on disk already satisfies the change check, so removing the executable leaves
    // the architecture as the one reason to fail.
    fs::remove(dir / "Editor.app/Contents/MacOS/Editor");
    const auto verified = service->verifyInstalledUpdate(*op);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, "Unable to determine architecture after update.");
    // Empty slices record that nothing was detected, which differs from finding the wrong
    // architecture.
    EXPECT_EQ(verified.error().context.detectedArtifactSlices, BinarySlices{});
}

TEST_F(UpdateVerificationServiceTest, RecordsOneHistoryEntryPerAcceptedInstallation) {
    const auto op = operation("sparkle", {}, "2.0", "200", {"arm64"});
    const AppInstallation& installation = op->installation();
    InstalledStateEvidence evidence;
    evidence.operationID = op->id();
    evidence.source = SourceIdentifier::sparkle();
    // The spaces are deliberate input: the history entry below has to hold "1.0" without them.
    evidence.beforeFingerprint.version = " 1.0 ";
    evidence.afterFingerprint.bundleIdentifier = "com.example.editor";
    evidence.observedVersion = NormalizedVersion::make("2.0");
    evidence.verifiedAt = 1'700'000'100;
    UpdateOperationSnapshot snapshot;
    // Ties the accepted result to this installation. The service compares it with the installation
    // passed in, as the first call below shows.
    snapshot.appID = installation.id;
    snapshot.state = UpdateOperationState::completed;
    snapshot.terminalResult = UpdateOperationTerminalResult{UpdateOperationTerminalResult::Installed{evidence}};
    const AcceptedInstalledUpdate accepted{snapshot, evidence};

    AppInstallation other = installation;
    other.id = Uuid::random();
    // The same application under another id does not match the snapshot, so nothing may be
    // written.
    service->recordHistory(other, accepted);
    EXPECT_TRUE(store->allUpdateHistory().empty());

    service->recordHistory(installation, accepted);
    // Recording has to be repeatable: a second call with the same accepted update must not add a
    // second entry.
    service->recordHistory(installation, accepted);  // the same update again
    const auto history = store->allUpdateHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].fromVersion, "1.0");
    EXPECT_EQ(history[0].toVersion, "2.0");
    EXPECT_EQ(history[0].appName, "Editor");
    EXPECT_EQ(history[0].sourceType, AppSourceType::sparkle);
    // The date is the evidence's verifiedAt, 100 seconds after the store's fixed clock, so using
    // the clock instead would fail here.
    EXPECT_EQ(history[0].updateDate, 1'700'000'100);
}

}  // namespace
}  // namespace tandrel
