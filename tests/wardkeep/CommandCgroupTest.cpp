#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "CommandCgroup.h"
#include "base/Subprocess.h"

namespace tandrel {
namespace {

class CommandCgroupTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!CommandCgroup::helperGroup(&why)) GTEST_SKIP() << "No control group for a command here: " << why;
    }

    static SubprocessRequest shell(std::string script) {
        SubprocessRequest request;
        request.executable = "/bin/sh";
        request.arguments = {"-c", std::move(script)};
        return request;
    }
};

std::string unifiedLine(const std::string& output) {
    const auto at = output.find("0::");
    if (at == std::string::npos) return {};
    return output.substr(at + 3, output.find('\n', at) - at - 3);
}

// What the command reads of its own group as its very first act is its command group.
TEST_F(CommandCgroupTest, TheCommandIsInItsGroupFromItsStart) {
    auto started = CommandCgroup::start(shell("exec cat /proc/self/cgroup"));
    ASSERT_TRUE(started) << started.error().description();
    ASSERT_NE(started->group, nullptr);
    const auto result = started->process->wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitCode, 0);
    EXPECT_EQ(std::filesystem::path(unifiedLine(result->standardOutput)).filename(), started->group->path().filename())
        << result->standardOutput;
}

// Another command's start removes every empty command group, also one whose command has not
// started yet: that command then starts in a group made for it, never in none.
TEST_F(CommandCgroupTest, AGroupRemovedBeforeItsCommandStartedIsReplaced) {
    std::shared_ptr<CommandCgroup> first = CommandCgroup::make();
    ASSERT_NE(first, nullptr);
    const auto second = CommandCgroup::make();  // sweeps the still empty first group
    ASSERT_NE(second, nullptr);
    ASSERT_FALSE(first->exists());
    const auto firstPath = first->path();

    auto started = CommandCgroup::start(shell("exec cat /proc/self/cgroup"), std::move(first));
    ASSERT_TRUE(started) << started.error().description();
    ASSERT_NE(started->group, nullptr);
    EXPECT_TRUE(started->group->exists());
    EXPECT_NE(started->group->path(), firstPath);
    const auto result = started->process->wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(std::filesystem::path(unifiedLine(result->standardOutput)).filename(), started->group->path().filename())
        << result->standardOutput;
}

// A start into a group gives the child what every other start gives it: its signals at their
// defaults and none blocked, no descriptor but its three, a process group of its own, the folder
// asked for; and a program that cannot be run is an error, with nothing started.
TEST_F(CommandCgroupTest, AStartInAGroupSetsUpTheChildAsAnyOtherStart) {
    // What the child would otherwise inherit from us.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &before), 0);
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    const int stray = ::open("/dev/null", O_RDONLY);  // without close-on-exec
    ASSERT_GE(stray, 0);

    const std::string script =
        "grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd | sort -n | tr '\\n' ' '; echo; pwd;"
        "set -- $(cut -d')' -f2 /proc/self/stat); [ \"$3\" = \"$$\" ] && echo own-group";
    std::string outputs[2];
    for (const bool inGroup : {false, true}) {
        SubprocessRequest request = shell(script);
        request.workingDirectory = "/tmp";
        auto started = inGroup ? CommandCgroup::start(std::move(request))
                               : std::expected<CommandCgroup::Started, SubprocessError>(
                                     CommandCgroup::Started{Subprocess::start(std::move(request)).value(), nullptr});
        ASSERT_TRUE(started) << started.error().description();
        EXPECT_EQ(started->group != nullptr, inGroup);
        const auto result = started->process->wait();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->exitCode, 0) << result->standardError;
        outputs[inGroup] = result->standardOutput;
    }
    ::close(stray);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::sigaction(SIGUSR1, &before, nullptr);

    EXPECT_EQ(outputs[1], outputs[0]);
    EXPECT_NE(outputs[1].find("SigBlk:\t0000000000000000"), std::string::npos) << outputs[1];
    EXPECT_NE(outputs[1].find("SigIgn:\t0000000000000000"), std::string::npos) << outputs[1];
    EXPECT_NE(outputs[1].find("\n/tmp\nown-group\n"), std::string::npos) << outputs[1];

    SubprocessRequest missing;
    missing.executable = "/nonexistent/tool";
    missing.checkExecutableFirst = false;
    const auto refused = CommandCgroup::start(std::move(missing));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().errorNumber, ENOENT);
}

}  // namespace
}  // namespace tandrel
