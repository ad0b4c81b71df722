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
// fetched and verified, and the installation ends with a failure the user sees, because this build
// cannot install its own update yet.
TEST(TandrelAppSelfUpdateTest, AnInstallationSaysItIsNotAvailableYet) {
    TempDir dir;
    ManualMainExecutor main;
    ManualClock clock;
    FakeStatusItemHost host;
    FakeApplication application;
    LocalHttpServer server(LocalHttpServer::Options{{std::string(kStorageHost)}});
    TestSigningKey stableKey;

    const std::string image(4096, 'i');
    SignedRelease release;
    release.sha256 = sha256Hex(ByteView(image));
    release.byteCount = static_cast<std::int64_t>(image.size());
    const std::string manifest = release.manifest();
    server.route("GET", "/storage/v1/object/public/tandrel-releases/channels/stable/latest.json",
                 CannedResponse::text(release.pointer()));
    server.route("GET", release.manifestPath(), CannedResponse::text(manifest));
    server.route("GET", release.signaturePath(), CannedResponse::text(SignedRelease::signature(stableKey, manifest)));
    server.route("GET", release.artifactPath(), CannedResponse::text(image));

    ShellPlatform platform{main, host, application, nullptr, nullptr, nullptr, [&] { main.runPending(); }};
    TandrelAppOptions options = testAppOptions(dir.path(), clock);
    options.http = server.clientConfig();
    options.brewCommand = (dir / "no-brew").string();
    options.wallClock = [] { return kMidValidity; };
    SelfUpdateDeployment deployment;
    deployment.storageHost = kStorageHost;
    deployment.trustRoots.stable = stableKey.rawPublicKey();
    deployment.installedVersion = "1.1.0";
    deployment.installedBuild = "110";
    options.selfUpdateDeployment = deployment;
    auto app = std::make_unique<TandrelApp>(platform, std::move(options));

    app->makeStateObjects();
    app->selfUpdate().downloadAndInstall(TandrelRelease{"v1.2.0", std::nullopt});
    const auto state = app->selfUpdate().state();
    EXPECT_EQ(state.error, "Installation failed: Installing Tandrel's own update is not available in this version yet.");
    EXPECT_EQ(state.installState, SelfUpdateService::InstallState::idle);
    ASSERT_TRUE(state.verifiedCandidate);
    EXPECT_EQ(app->selfUpdate().lastAcceptedSequence(), release.sequence);
}

}  // namespace
}  // namespace tandrel
