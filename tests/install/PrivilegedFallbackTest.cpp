// A move that the user's rights cannot make: the installer, running as an unprivileged user,
// promotes a staging copy in a folder only root may change. The move falls back to the helper
// over its real socket client; a helper process running as root (here an in-process stand-in
// that performs the rename) makes it, and without a helper the call ends with the repair error
// and nothing moved. The unprivileged side is this test program started again as "nobody".

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/Clock.h"
#include "base/Subprocess.h"
#include "helper/FakeWardkeepServer.h"
#include "helper/WardkeepClient.h"
#include "install/InstallerFixture.h"
#include "support/BundleBuilder.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildSocket = "TANDREL_TEST_PRIVILEGED_SOCKET";
constexpr const char* kChildFolder = "TANDREL_TEST_PRIVILEGED_FOLDER";
constexpr const char* kChildExpect = "TANDREL_TEST_PRIVILEGED_EXPECT";
constexpr uid_t kNobody = 65534;

// The unprivileged side: runs only when started by the test below.
TEST(PrivilegedFallbackChild, PromotesTheStagingCopy) {
    const char* socket = std::getenv(kChildSocket);
    if (socket == nullptr) GTEST_SKIP() << "runs only as the unprivileged side of PrivilegedFallback";
    ASSERT_NE(::geteuid(), 0u);
    const fs::path folder = std::getenv(kChildFolder);
    const std::string expect = std::getenv(kChildExpect);

    WardkeepClientConfiguration configuration;
    configuration.socketPath = socket;
    configuration.expectedPeerUid = 0;
    configuration.registration.isTestHost = true;
    WardkeepClient client(configuration, BootClock::shared());
    test::InstallerFixture fixture;
    auto dependencies = fixture.dependencies();
    dependencies.helper = [&client](const PrivilegedApplicationBundleRequest& request, double timeout) {
        return client.performApplicationBundleMutation(request, timeout);
    };
    TransactionalAppBundleInstaller installer(dependencies);
    const auto moved = installer.moveItem(folder / ".tandrel-staging-0D6E1F4A-2B3C-4D5E-8F90-A1B2C3D4E5F6.app",
                                          folder / "Foo.app");
    if (expect == "moved") {
        EXPECT_TRUE(moved.has_value()) << describe(moved.error());
    } else {
        ASSERT_FALSE(moved.has_value());
        EXPECT_EQ(std::get<WardkeepRepairRequiredError>(moved.error()), WardkeepRepairRequiredError{false});
    }
}

struct PrivilegedFallback : ::testing::Test {
    test::TempDir dir;
    fs::path applications = dir / "Applications";
    fs::path staging = applications / ".tandrel-staging-0D6E1F4A-2B3C-4D5E-8F90-A1B2C3D4E5F6.app";
    fs::path socket = dir / "wardkeep.sock";

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the unprivileged side as another user";
        fs::permissions(dir.path(), static_cast<fs::perms>(0755));
        fs::create_directories(applications);
        test::BundleBuilder(applications).name("Foo").folderName(staging.filename().string()).version("2.0").write();
        fs::permissions(applications, static_cast<fs::perms>(0755));  // root's: nobody cannot write
    }

    // Runs the unprivileged side as nobody; true when its test passed.
    bool runUnprivileged(const std::string& expect) {
        SubprocessRequest request;
        request.executable = "/usr/bin/setpriv";
        request.arguments = {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody), "--clear-groups",
                             fs::read_symlink("/proc/self/exe").string(),
                             "--gtest_filter=PrivilegedFallbackChild.PromotesTheStagingCopy"};
        request.environment = {{"PATH", "/usr/bin:/bin"},
                               {kChildSocket, socket.string()},
                               {kChildFolder, applications.string()},
                               {kChildExpect, expect},
                               {"TMPDIR", dir.path().string()}};
        request.timeout = std::chrono::seconds(300);  // only tells "ended" from "hung"
        const auto result = runSubprocess(request);
        if (!result || !result->exitCode || *result->exitCode != 0) {
            ADD_FAILURE() << "unprivileged side: " << (result ? result->standardOutput + result->standardError : "not run");
            return false;
        }
        return result->standardOutput.find("[  PASSED  ] 1 test") != std::string::npos;
    }
};

TEST_F(PrivilegedFallback, ARootOwnedFolderIsChangedOnlyThroughTheHelper) {
    fs::permissions(dir.path(), static_cast<fs::perms>(0777), fs::perm_options::replace);
    fs::permissions(dir.path(), fs::perms::sticky_bit, fs::perm_options::add);  // TMPDIR for the child
    {
        // Without a helper: the repair error, nothing moved.
        ASSERT_TRUE(runUnprivileged("repair"));
        EXPECT_TRUE(fs::exists(staging));
        EXPECT_FALSE(fs::exists(applications / "Foo.app"));
    }
    test::FakeWardkeepServer helper(socket);
    fs::permissions(socket, static_cast<fs::perms>(0666));
    // The handler runs on the fake helper's thread and the test reads the list once the child it
    // answered has ended; tsan cannot see that order, so the list has a lock of its own.
    std::mutex receivedLock;
    std::vector<PrivilegedApplicationBundleRequest> received;
    helper.setHandler([&](const WardkeepRequest& request) -> std::optional<test::FakeWardkeepServer::Answer> {
        if (request.method != WardkeepMethod::performApplicationBundleMutation) return std::nullopt;
        auto decoded = PrivilegedApplicationBundleRequest::decodeJSON(request.requestData);
        test::FakeWardkeepServer::Answer answer;
        answer.reply.status = 78;
        if (decoded && decoded->mutation == PrivilegedApplicationBundleMutation::promoteStaged && decoded->relatedPath) {
            std::lock_guard lock(receivedLock);
            received.push_back(*decoded);
            answer.reply.status =
                ::renameat2(AT_FDCWD, decoded->sourcePath.c_str(), AT_FDCWD, decoded->relatedPath->c_str(), RENAME_NOREPLACE) == 0
                    ? 0
                    : 1;
        }
        return answer;
    });
    ASSERT_TRUE(runUnprivileged("moved"));
    std::lock_guard lock(receivedLock);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], PrivilegedApplicationBundleRequest(PrivilegedApplicationBundleMutation::promoteStaged, staging,
                                                              applications / "Foo.app"));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(fs::exists(applications / "Foo.app/Contents/MacOS/Foo"));
}

}  // namespace
}  // namespace tandrel
