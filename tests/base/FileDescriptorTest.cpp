/*
 * Checks copying between open descriptors, and the free-space rule that goes with it. A sparse
 * file of 64 MiB is copied into a file, where its holes must survive, and into a pipe, where they
 * must arrive as zeros. The other tests stop a copy through its condition and check the reserve
 * kept for several volume sizes.
 */
#include "base/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::TempDir;

constexpr off_t kHole = 32 * 1024 * 1024;

// A file with data, a hole, data and a hole at its end.
std::filesystem::path sparseFile(const TempDir& dir) {
    const auto path = dir / "sparse";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, "head", 4, 0), 4);
    EXPECT_EQ(::pwrite(fd, "tail", 4, kHole), 4);
    EXPECT_EQ(::ftruncate(fd, 2 * kHole), 0);
    ::close(fd);
    return path;
}

// Bytes really stored on disk, as opposed to the file's length: st_blocks counts units of 512
// bytes, and a hole adds nothing to it.
std::uintmax_t allocated(int fd) {
    struct stat info {};
    ::fstat(fd, &info);
    return static_cast<std::uintmax_t>(info.st_blocks) * 512;
}

// Reads from the start to the end and leaves the offset there, so a descriptor must be rewound
// before it is copied again. On a pipe the seek fails without effect and the read runs until the
// write ends are closed.
std::string contents(int fd) {
    std::string text;
    char buffer[65536];
    ssize_t n;
    ::lseek(fd, 0, SEEK_SET);
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

TEST(CopyDescriptorContents, HolesStayHolesAndTheObserverSeesEveryByte) {
    TempDir dir;
    const FileDescriptor from(::open(sparseFile(dir).c_str(), O_RDONLY | O_CLOEXEC));
    if (allocated(from.get()) > 1024 * 1024) GTEST_SKIP() << "this file system does not keep holes";
    const FileDescriptor to(::open((dir / "copy").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    std::string seen;
    CopyConditions conditions;
    conditions.observe = [&](std::string_view bytes) { seen.append(bytes); };
    ASSERT_TRUE(copyDescriptorContents(from.get(), to.get(), conditions));
    EXPECT_LT(allocated(to.get()), 1024u * 1024);
    const std::string source = contents(from.get());
    ASSERT_EQ(source.size(), static_cast<std::size_t>(2 * kHole));
    EXPECT_TRUE(contents(to.get()) == source);
    EXPECT_TRUE(seen == source);  // holes as zeros, in order

    // Into a pipe, which holds no holes, the zeros are written.
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    FileDescriptor readEnd(pipe[0]);
    FileDescriptor writeEnd(pipe[1]);
    std::string piped;
    // The reader must run alongside the copy: a pipe holds far less than 64 MiB, so the copy would
    // block for good with nobody reading.
    std::thread reader([&] { piped = contents(readEnd.get()); });
    ::lseek(from.get(), 0, SEEK_SET);
    EXPECT_TRUE(copyDescriptorContents(from.get(), writeEnd.get()));
    // Gives the reader its end of file; without it the join below would never return.
    writeEnd.close();
    reader.join();
    EXPECT_TRUE(piped == source);
}

TEST(CopyDescriptorContents, AConditionStopsTheCopy) {
    TempDir dir;
    const auto path = dir.write("data", std::string(4 * 1024 * 1024, 'd'));
    const FileDescriptor from(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const FileDescriptor to(::open((dir / "copy").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    int asked = 0;
    CopyConditions conditions;
    // True for the first question and false for the second, so exactly one block of 1 MiB gets
    // through.
    conditions.mayContinue = [&] { return ++asked <= 1; };
    errno = 0;
    EXPECT_FALSE(copyDescriptorContents(from.get(), to.get(), conditions));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(contents(to.get()).size(), 1024u * 1024);  // one block, then it stopped

    // A file system never has room for more than it holds.
    EXPECT_FALSE(hasRoomFor(to.get(), UINT64_MAX / 2));
}

// The reserve is 1% of the volume, held between 16 MiB and 256 MiB. For 100 MiB, 1% is 1 MiB and
// the floor applies; for 256,000 MiB it is 2,560 MiB and the ceiling applies.
TEST(CopyDescriptorContents, RootLeavesFreeSpaceWithoutRefusingANearlyFullLargeDisk) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    struct Case {
        std::uint64_t size;
        std::uint64_t keep;
    } cases[] = {
        {100 * MiB, 16 * MiB},               // a small volume keeps the floor
        {10'000 * MiB, 100 * MiB},           // 1% in between
        {256'000 * MiB, 256 * MiB},          // a 250 GB disk with 2 GB free still takes an update
        {4'000'000 * MiB, 256 * MiB},
    };
    for (const Case& c : cases) EXPECT_EQ(freeSpaceToKeep(c.size), c.keep) << c.size / MiB << " MiB";
}

}  // namespace
}  // namespace tandrel
