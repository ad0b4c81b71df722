// Crash safety of the journal's write: a child process saves 500 records of one operation one
// after another through the real journal and is killed with SIGKILL at random points, again and
// again, each new child going on from the record that survived. After every kill the record read
// back is exactly the last one the child finished or the one it had begun, never anything else.
// Where the kill lands is random; what is asserted does not depend on it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "recovery/DurableUpdateTransactionJournal.h"
#include "support/TempDir.h"
#include "support/TransactionRecordFixtures.h"

extern char** environ;

namespace tandrel {
namespace {

constexpr int kWrites = 500;

// One run of the writer: what it said it began and finished, read to the end of its output.
struct Child {
    pid_t pid = -1;
    std::FILE* output = nullptr;
    int lastBegun = -1;
    int lastEnded = -1;
    std::string failure;

    // Reads lines until "begin <index>" (true) or the end of the output (false).
    bool readUntilBegun(int index) {
        char line[256];
        while (std::fgets(line, sizeof line, output) != nullptr) {
            int n = -1;
            if (std::sscanf(line, "begin %d", &n) == 1) {
                lastBegun = n;
                if (n == index) return true;
            } else if (std::sscanf(line, "end %d", &n) == 1) {
                lastEnded = n;
            } else {
                failure += line;
            }
        }
        return false;
    }
};

Child startWriter(const std::filesystem::path& root, const std::filesystem::path& folder, const Uuid& operation,
                  int first) {
    int pipeEnds[2];
    EXPECT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    const std::string program = TANDREL_JOURNAL_CRASH_WRITER;
    const std::string firstText = std::to_string(first);
    const std::string lastText = std::to_string(kWrites - 1);
    const std::string operationText = operation.text();
    const char* argv[] = {program.c_str(), root.c_str(), folder.c_str(), operationText.c_str(), firstText.c_str(),
                          lastText.c_str(), nullptr};
    Child child;
    EXPECT_EQ(::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    child.output = ::fdopen(pipeEnds[0], "r");
    return child;
}

int writeIndexOf(const UpdateTransactionRecord& record) {
    return record.lastErrorCode ? std::stoi(record.lastErrorCode->substr(std::string("write.").size())) : -1;
}

TEST(DurableUpdateTransactionJournalCrash, AKilledWriterLeavesThePreviousRecordOrTheNewOneNeverAnotherPhase) {
    test::TempDir dir;
    const std::filesystem::path root = dir / "UpdateTransactions/v1";
    const Uuid operation = Uuid::random();
    DurableUpdateTransactionJournal journal(root);

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    int next = 0;  // the first write the next child makes
    // Whether the last child was killed before it finished a write. Then the next one is killed only
    // once its first write has ended, so the run always moves on, however slow a write is (under a
    // sanitizer or on a loaded machine a write can take longer than any pause before the kill).
    bool stalled = false;
    int kills = 0, oldRecordSurvived = 0, newRecordLanded = 0;
    while (next < kWrites) {
        Child child = startWriter(root, dir.path(), operation, next);
        ASSERT_GT(child.pid, 0);
        // Kill while write `target` is under way (or just after), somewhere in the next 40 writes.
        const int lowest = stalled ? next + 1 : next;
        bool begun = false;
        if (lowest < kWrites) {
            const int target = std::uniform_int_distribution<int>(lowest, std::min(lowest + 39, kWrites - 1))(random);
            begun = child.readUntilBegun(target);
        }
        if (begun) {
            std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(random)));
            ::kill(child.pid, SIGKILL);
        }
        child.readUntilBegun(-1);  // the rest of what it said before it ended
        std::fclose(child.output);
        int status = 0;
        ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
        ASSERT_TRUE(child.failure.empty()) << child.failure;
        stalled = child.lastEnded < next;
        if (!begun) {
            // It ran to the end before the kill: every write finished.
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            ASSERT_EQ(child.lastEnded, kWrites - 1);
        }
        ++kills;

        // The record on disk reads back whole and verified, and it is the last finished write
        // (the one before this child's first, if it finished none) or the one that was begun.
        const int previous = child.lastEnded >= 0 ? child.lastEnded : next - 1;
        auto read = journal.verifyEnvelope(operation);
        if (!read) {
            ASSERT_EQ(read.error(), UpdateTransactionJournalError{UpdateTransactionJournalError::Kind::recordNotFound});
            ASSERT_EQ(previous, -1) << "a record was saved, but none reads back";
            next = 0;
            continue;
        }
        const int landed = writeIndexOf(*read);
        ASSERT_TRUE(landed == previous || landed == child.lastBegun)
            << "read write " << landed << ", finished " << previous << ", begun " << child.lastBegun;
        ASSERT_EQ(*read, test::crashTestRecord(dir.path(), operation, landed));
        if (child.lastBegun > previous) (landed == previous ? oldRecordSurvived : newRecordLanded)++;
        next = landed + 1;
    }
    // Nothing but the record itself is visible to a listing.
    auto listed = journal.listRecords();
    ASSERT_TRUE(listed) << listed.error().description();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(writeIndexOf(listed->front()), kWrites - 1);
    std::printf("%d writers, killed inside a save %d times: previous record kept %d, new record landed %d\n", kills,
                oldRecordSurvived + newRecordLanded, oldRecordSurvived, newRecordLanded);
}

}  // namespace
}  // namespace tandrel
