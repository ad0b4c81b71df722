// The looks at /proc that the relauncher and the helper make about other processes.
#include "platform/RunningExecutables.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/TempDir.h"

namespace tandrel {
namespace {

// A record that cannot be read whole gives nothing and never throws: the standard streams throw
// from their buffer when a read fails (a folder here; a process that ends mid-read in the field),
// and an exception there once cost the relauncher its rollback.
TEST(ReadProcessRecord, GivesTheRecordOrNothingAndNeverThrows) {
    const auto own = readProcessRecord(::getpid(), "stat");
    ASSERT_TRUE(own.has_value());
    EXPECT_NE(own->find(") "), std::string::npos);

    std::optional<std::string> folder;
    EXPECT_NO_THROW(folder = readProcessRecord(::getpid(), "task"));
    EXPECT_FALSE(folder.has_value());

    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    std::optional<std::string> ended;
    EXPECT_NO_THROW(ended = readProcessRecord(child, "environ"));
    EXPECT_FALSE(ended.has_value());
}

// A process's executable is the whole text of its link, however long; a removed or replaced
// file, a link that is not there and an entry that is no link give none.
TEST(ProcessExecutable, TheWholeLinkOrNothing) {
    namespace fs = std::filesystem;
    test::TempDir proc;
    const std::string longPath = "/" + std::string(200, 'a') + "/" + std::string(3000, 'b') + "/Foo.app/Contents/MacOS/Foo";
    struct Case {
        pid_t pid;
        std::optional<std::string> link;  // none: a regular file named exe
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {10, "/Applications/Foo.app/Contents/MacOS/Foo", "/Applications/Foo.app/Contents/MacOS/Foo"},
        {11, longPath, longPath},
        {12, "/Applications/Foo.app/Contents/MacOS/Foo (deleted)", std::nullopt},
        {13, std::nullopt, std::nullopt},
        {14, "", std::nullopt},  // no entry at all
    };
    for (const Case& c : cases) {
        const fs::path folder = proc / std::to_string(c.pid);
        fs::create_directories(folder);
        if (!c.link) {
            std::ofstream(folder / "exe") << "not a link";
        } else if (!c.link->empty()) {
            fs::create_symlink(*c.link, folder / "exe");
        }
    }
    for (const Case& c : cases) {
        const auto executable = processExecutable(c.pid, proc.path());
        if (!c.expected) {
            EXPECT_FALSE(executable.has_value()) << c.pid;
        } else {
            ASSERT_TRUE(executable.has_value()) << c.pid;
            EXPECT_EQ(executable->string(), *c.expected) << c.pid;
        }
    }
    EXPECT_EQ(processExecutable(::getpid()), fs::read_symlink("/proc/self/exe"));
}

}  // namespace
}  // namespace tandrel
