// The looks at /proc that the relauncher and the helper make about other processes.
#include "platform/RunningExecutables.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace tandrel
