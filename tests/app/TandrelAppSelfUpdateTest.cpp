/*
 * Runs the self-update of a fully built app against a local server that publishes a signed
 * release. Both tests publish first, then point the options at the server and at trust roots made
 * from the test's keys, build the app, call its service and read the state straight afterwards.
 * One follows a download up to the installer, the other takes the channel and the installed
 * version from the bundle's Info.plist. Each app is destroyed before the main executor is drained
 * for the last time.
 */
#include <gtest/gtest.h>

#include "app/ShellFakes.h"
#include "app/TandrelApp.h"
#include "base/Crypto.h"
#include "selfupdate/SelfUpdateFixtures.h"
#include "selfupdate/SelfUpdateService.h"
#include "support/LocalHttpServer.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using namespace tandrel::test;

// The composition root's self-update against a signed channel on a local HTTPS server: the image is
// fetched and verified and reaches the real installer. Outside a bundle the installation fails with
// a sentence saying so; from a bundle, the installer runs the program's own hdiutil on the image
// (which is no disk image here), leaves the installed bundle alone and removes the image.
TEST(TandrelAppSelfUpdateTest, AnInstallationReachesTheInstallerOfTheRunningBundle) {
    TempDir dir;
    ManualMainExecutor main;
    ManualClock clock;
    FakeStatusItemHost host;
    FakeApplication application;
    // The server is set up for the host name that the deployment below gives as its storage host;
    // the two must agree.
    LocalHttpServer server(LocalHttpServer::Options{{std::string(kStorageHost)}});
    TestSigningKey stableKey;

    const std::string image(4096, 'i');
    SignedRelease release;
    // Digest and length are computed from the very string that is served and are set before
    // publish(). The download therefore passes verification, and the failure expected below comes
    // from the installation step.
    release.sha256 = sha256Hex(ByteView(image));
    release.byteCount = static_cast<std::int64_t>(image.size());
    release.publish(server, stableKey, CannedResponse::text(image));

    ShellPlatform platform{main, host, application, nullptr, nullptr, nullptr, [&] { main.runPending(); }};
    TandrelAppOptions options = testAppOptions(dir.path(), clock);
    options.http = server.clientConfig();
    options.brewCommand = (dir / "no-brew").string();
    // Replaces the fixed time of testAppOptions.
    options.wallClock = [] { return kMidValidity; };
    SelfUpdateDeployment deployment;
    deployment.storageHost = kStorageHost;
    deployment.trustRoots.stable = stableKey.rawPublicKey();
    deployment.installedVersion = "1.1.0";
    deployment.installedBuild = "110";
    options.selfUpdateDeployment = deployment;
    // Both rounds use the same release and folders, so the second app starts on the data folder
    // that the first one used.
    for (const bool inBundle : {false, true}) {
        SCOPED_TRACE(inBundle);
        // A copy for each round, because the options are moved into the app.
        TandrelAppOptions appOptions = options;
        const std::filesystem::path bundle = dir / "Applications" / "Tandrel.app";
        const std::string info =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleShortVersionString</key><string>1.1.0</string><key>CFBundleVersion</key><string>110</string>"
            "</dict></plist>\n";
        if (inBundle) {
            dir.write("Applications/Tandrel.app/Contents/Info.plist", info);
            // Left unset in the first round, which is what makes the service report that it is not
            // running from a bundle.
            appOptions.selfUpdateRunningApplication = SelfUpdateRunningApplication{"1.1.0", "110", bundle};
        }
        auto app = std::make_unique<TandrelApp>(platform, std::move(appOptions));
        app->makeStateObjects();
        app->selfUpdate().downloadAndInstall(TandrelRelease{"v1.2.0", std::nullopt});
        const auto state = app->selfUpdate().state();
        EXPECT_EQ(state.error, inBundle ? "The self-update hdiutil step could not finish. Nothing further was installed."
                                        : "Installation failed: Tandrel is not running from an application bundle.");
        EXPECT_EQ(state.installState, SelfUpdateService::InstallState::idle);
        // The installation fails in both rounds, but after the verification: the candidate is kept
        // and the release's sequence number counts as accepted.
        ASSERT_TRUE(state.verifiedCandidate);
        EXPECT_EQ(app->selfUpdate().lastAcceptedSequence(), release.sequence);
        if (inBundle) {
            // The file still holds the exact text written above, so the failed step did not touch
            // the bundle.
            EXPECT_EQ(readFile(bundle / "Contents/Info.plist"), info);
            EXPECT_FALSE(std::filesystem::exists(dir / "data/cache/Tandrel/SelfUpdate/Tandrel.dmg"));
        }
        app.reset();
        main.runPending();
    }
}

// The running bundle's Info.plist names the release channel the build wrote into it, and its
// version and build are read at every check: once the bundle holds the new version, that version
// is no longer offered.
TEST(TandrelAppSelfUpdateTest, TheBundleNamesTheChannelAndItsVersionIsReadAtEveryCheck) {
    TempDir dir;
    ManualMainExecutor main;
    ManualClock clock;
    FakeStatusItemHost host;
    FakeApplication application;
    LocalHttpServer server(LocalHttpServer::Options{{std::string(kStorageHost)}});
    // The release is signed with the beta key alone, so it can be accepted only if the service
    // follows the beta channel.
    TestSigningKey stableKey, betaKey;
    SignedRelease release;
    release.channel = "beta";
    release.publish(server, betaKey, CannedResponse::text("image"));

    const std::filesystem::path bundle = dir / "Applications" / "Tandrel.app";
    // Overwrites the same Info.plist at each call, which lets the test exchange the installed
    // version while the app is running.
    const auto writeInfo = [&](const std::string& version, const std::string& build) {
        dir.write("Applications/Tandrel.app/Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleShortVersionString</key><string>" + version + "</string>"
                  "<key>CFBundleVersion</key><string>" + build + "</string>"
                  "<key>TandrelSelfUpdateChannel</key><string>beta</string></dict></plist>\n");
    };
    writeInfo("1.1.0", "110");

    ShellPlatform platform{main, host, application, nullptr, nullptr, nullptr, [&] { main.runPending(); }};
    TandrelAppOptions options = testAppOptions(dir.path(), clock);
    options.http = server.clientConfig();
    options.brewCommand = (dir / "no-brew").string();
    options.wallClock = [] { return kMidValidity; };
    SelfUpdateDeployment deployment;
    deployment.storageHost = kStorageHost;
    deployment.trustRoots = {stableKey.rawPublicKey(), betaKey.rawPublicKey()};
    // Deliberately differs from the bundle, which names beta. The service has to report beta, so
    // the bundle's entry takes precedence over this value.
    deployment.channel = SelfUpdateChannel::stable;
    options.selfUpdateDeployment = deployment;
    // These values stay at 1.1.0 (110) for the app's whole life. The second check can find 1.2.0
    // installed only by reading the bundle again.
    options.selfUpdateRunningApplication = SelfUpdateRunningApplication{"1.1.0", "110", bundle};
    auto app = std::make_unique<TandrelApp>(platform, std::move(options));
    app->makeStateObjects();
    SelfUpdateService& service = app->selfUpdate();
    EXPECT_EQ(service.channel(), SelfUpdateChannel::beta);

    service.checkForUpdates(false);
    ASSERT_TRUE(service.state().updateAvailable) << service.state().error.value_or("no error");
    EXPECT_EQ(service.state().updateAvailable->tag_name, "v1.2.0");

    writeInfo("1.2.0", "120");  // the bundle now holds that release
    service.checkForUpdates(false);
    EXPECT_FALSE(service.state().updateAvailable);
    // A failed check would also offer no update; the missing error shows that this one went
    // through and found nothing newer.
    EXPECT_EQ(service.state().error, std::nullopt);
    app.reset();
    main.runPending();
}

}  // namespace
}  // namespace tandrel
