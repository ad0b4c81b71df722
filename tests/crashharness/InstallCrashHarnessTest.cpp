// The crash harness of the bundle installer and start-up recovery. A child process replaces a
// signed fixture application through the real installer, with the real journal, and is killed
// with SIGKILL at a step of its own choosing: after every journal save and after every copy,
// move, exchange and removal, inside every journal write (the new record written and flushed
// under its temporary name, not yet renamed) and inside the staging copy (part of the bundle
// copied), so at each of the journal's phases and at every point between them.
// Recovery then runs in a fresh process over the same folder (and is itself killed at a random
// step now and then, and run again). After every kill there is exactly one intact application at
// the target, byte-identical to the old or to the new one, no staging copy, no issue, and a
// journal that is empty or keeps the committed update with its backup.
//
// Where the kills land comes from a seeded generator (the seed is printed; TANDREL_CRASH_SEED
// repeats a run); the children stop themselves at their step, so nothing depends on timing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "base/Text.h"
#include "base/Uuid.h"
#include "platform/ArtifactContentDigest.h"
#include "recovery/DurableUpdateTransactionJournal.h"
#include "support/SignedAppFixtures.h"
#include "support/TempDir.h"

extern char** environ;

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// What one child said and how it ended.
struct ChildRun {
    std::vector<std::string> lines;
    bool stopped = false;  // it reached its stop step and was killed there
    int exitStatus = -1;
};

// Starts the child with the arguments, reads its lines; when it says "stopped", waits until it
// has stopped itself and kills it.
ChildRun runChild(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{TANDREL_INSTALL_CRASH_CHILD};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> raw;
    for (auto& argument : argv) raw.push_back(argument.data());
    raw.push_back(nullptr);
    int pipeEnds[2];
    EXPECT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    ChildRun run;
    if (spawned != 0) {
        ::close(pipeEnds[0]);
        ADD_FAILURE() << "cannot start the child";
        return run;
    }
    std::FILE* output = ::fdopen(pipeEnds[0], "r");
    char line[4096];
    while (std::fgets(line, sizeof line, output) != nullptr) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        run.lines.push_back(text);
        if (text.starts_with("stopped ")) {
            run.stopped = true;
            // It stops itself right after the line; wait for that, then kill it there.
            int status = 0;
            ::waitpid(pid, &status, WUNTRACED);
            ::kill(pid, SIGKILL);
            break;
        }
    }
    std::fclose(output);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return run;
}

int stepCount(const ChildRun& run) {
    int count = 0;
    for (const std::string& line : run.lines) count += line.starts_with("step ");
    return count;
}

std::string digest(const fs::path& bundle) {
    auto value = artifactContentSHA256(bundle);
    return value ? *value : "unreadable";
}

class InstallCrashHarnessTest : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path templates = dir / "templates";
    std::optional<test::SignedAppFixtures> apps;
    std::string v1, v2, v3;
    std::atomic<int> caseNumber{0};

    void SetUp() override {
        apps.emplace(templates / "signing");
        // Applications are found running by identifier across the machine: one of its own.
        const std::string identifier = "com.example.crashharness." + std::to_string(::getpid());
        const std::string team = test::SignedAppFixtures::kTeam;
        apps->makeApp(templates / "Applications", "1.0", team, "Foo", identifier);
        apps->makeApp(templates / "Download-2.0", "2.0", team, "Foo", identifier);
        apps->makeApp(templates / "Download-3.0", "3.0", team, "Foo", identifier);
        apps->makeApp(templates / "Download-4.0", "4.0", team, "Foo", identifier);
        apps->makeApp(templates / "Download-5.0", "5.0", team, "Foo", identifier);
        v1 = digest(templates / "Applications/Foo.app");
        v2 = digest(templates / "Download-2.0/Foo.app");
        v3 = digest(templates / "Download-3.0/Foo.app");
    }

    // A fresh folder with the fixtures; with `secondUpdate`, 2.0 is already installed over 1.0
    // (its record and backup retained), so the next install rotates that backup away.
    fs::path freshCase(bool secondUpdate) {
        const fs::path folder = dir / ("case-" + std::to_string(++caseNumber));
        fs::create_directories(folder);
        fs::copy(templates, folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        if (secondUpdate) {
            const ChildRun first = runChild({"install", folder.string(), "2.0", "exchange", "none", "0", Uuid::random().text()});
            EXPECT_EQ(first.lines.back(), "installed");
        }
        return folder;
    }

    // What may stand after recovery: the target alone holding the old or the new application, or
    // a committed update retained with its backup (target and backup digests).
    struct Expectation {
        std::vector<std::string> alone;
        std::vector<std::pair<std::string, std::string>> retained;
    };
    Expectation firstUpdate() const { return {{v1, v2}, {{v2, v1}}}; }
    Expectation secondUpdate() const { return {{v2, v3}, {{v3, v2}, {v2, v1}}}; }

    void checkRecovered(const fs::path& folder, const Expectation& expected, const std::string& context) {
        SCOPED_TRACE(context);
        const fs::path target = folder / "Applications/Foo.app";
        const std::string installed = digest(target);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder / "Applications")) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        DurableUpdateTransactionJournal journal(folder / "Application Support/UpdateTransactions/v1");
        auto records = journal.listRecords();
        ASSERT_TRUE(records.has_value()) << records.error().description();
        if (records->empty()) {
            EXPECT_EQ(names, (std::vector<std::string>{"Foo.app"}));
            EXPECT_NE(std::find(expected.alone.begin(), expected.alone.end(), installed), expected.alone.end())
                << "the target holds neither application";
        } else {
            ASSERT_EQ(records->size(), 1u);
            EXPECT_EQ(records->front().phase, DurableTransactionPhase::cleanupPending);
            EXPECT_EQ(names, (std::vector<std::string>{".Foo.tandrel-last-known-good.app", "Foo.app"}));
            const std::pair<std::string, std::string> pair{
                installed, digest(folder / "Applications/.Foo.tandrel-last-known-good.app")};
            EXPECT_NE(std::find(expected.retained.begin(), expected.retained.end(), pair), expected.retained.end())
                << "the target and its backup are not a committed update";
        }
    }

    // Recovery in fresh processes until one runs to its end; the first may be killed at `stopAt`.
    void recover(const fs::path& folder, int stopAt, int& kills) {
        ChildRun run = runChild({"recover", folder.string(), std::to_string(stopAt)});
        if (run.stopped) {
            ++kills;
            run = runChild({"recover", folder.string(), "0"});
        }
        ASSERT_FALSE(run.lines.empty());
        const std::string& report = run.lines.back();
        ASSERT_TRUE(report.starts_with("report ")) << report;
        // "report <inspected> <recovered> <retained>" and no issue codes after them.
        int inspected = 0, recovered = 0, retained = 0, consumed = 0;
        ASSERT_EQ(std::sscanf(report.c_str(), "report %d %d %d%n", &inspected, &recovered, &retained, &consumed), 3);
        EXPECT_EQ(report.substr(consumed), "") << "recovery reported issues: " << report;
    }

    // One install killed at `stopAt` (0: not killed), then recovered; answers whether a kill happened.
    bool crashAndRecover(bool secondUpdate, const std::string& swap, const std::string& fault, int stopAt,
                         int recoveryStop, int& kills) {
        const fs::path folder = freshCase(secondUpdate);
        const std::string version = secondUpdate ? "3.0" : "2.0";
        const ChildRun run = runChild({"install", folder.string(), version, swap, fault, std::to_string(stopAt), Uuid::random().text()});
        if (run.stopped) ++kills;
        const std::string context = std::string(secondUpdate ? "second update" : "first update") + ", " + swap + ", fault " +
                                    fault + ", killed at step " + std::to_string(stopAt) + " (" +
                                    (run.lines.empty() ? "" : run.lines.back()) + "), recovery killed at " +
                                    std::to_string(recoveryStop);
        recover(folder, recoveryStop, kills);
        checkRecovered(folder, secondUpdate ? this->secondUpdate() : firstUpdate(), context);
        fs::remove_all(folder);
        return run.stopped;
    }
};

TEST_F(InstallCrashHarnessTest, EveryKillLeavesOneIntactApplicationAfterRecovery) {
    const char* fixedSeed = std::getenv("TANDREL_CRASH_SEED");
    const unsigned seed = fixedSeed != nullptr ? static_cast<unsigned>(std::strtoul(fixedSeed, nullptr, 10)) : std::random_device{}();
    std::printf("crash harness seed: %u (TANDREL_CRASH_SEED=%u repeats this run)\n", seed, seed);
    std::fflush(stdout);
    std::mt19937 random(seed);
    int kills = 0;

    // How many steps each kind of run takes when nothing stops it.
    struct Kind {
        bool secondUpdate;
        std::string swap;
        std::string fault;
        int steps = 0;
    };
    std::vector<Kind> kinds{{false, "exchange", "none"}, {false, "renames", "none"}, {true, "exchange", "none"},
                            {true, "renames", "none"}, {false, "exchange", "afterSwapMove"},
                            {false, "renames", "afterBackupMove"}, {false, "exchange", "duringRollbackRestore"}};
    for (Kind& kind : kinds) {
        const fs::path folder = freshCase(kind.secondUpdate);
        const ChildRun run = runChild({"install", folder.string(), kind.secondUpdate ? "3.0" : "2.0", kind.swap, kind.fault,
                                       "0", Uuid::random().text()});
        kind.steps = stepCount(run);
        ASSERT_GT(kind.steps, 5) << kind.swap << " " << kind.fault;
        std::printf("%s update, %s, fault %s: %d steps\n", kind.secondUpdate ? "second" : "first", kind.swap.c_str(),
                    kind.fault.c_str(), kind.steps);
        int none = 0;
        recover(folder, 0, none);
        checkRecovered(folder, kind.secondUpdate ? secondUpdate() : firstUpdate(), "uninterrupted " + kind.fault);
        fs::remove_all(folder);
    }

    // Every step of a plain first update, in both swap modes: each journal phase and each file
    // step. Then random kinds and steps (and now and then a kill inside recovery) up to 200 kills
    // of installs. Every install case stops at a step it reaches, so each is a kill.
    struct Case {
        const Kind* kind;
        int step;
        int recoveryStop;
    };
    std::vector<Case> cases;
    for (int k = 0; k < 2; ++k) {
        for (int step = 1; step <= kinds[k].steps; ++step) cases.push_back({&kinds[k], step, 0});
    }
    while (cases.size() < 200) {
        const Kind& kind = kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(random)];
        const int step = std::uniform_int_distribution<int>(1, kind.steps)(random);
        const int recoveryStop = std::uniform_int_distribution<int>(0, 3)(random) == 0
                                     ? std::uniform_int_distribution<int>(1, 6)(random)
                                     : 0;
        cases.push_back({&kind, step, recoveryStop});
    }
    // The cases are independent (a folder each), so a few run side by side.
    std::atomic<std::size_t> next{0};
    std::atomic<int> killCount{0};
    {
        std::vector<std::jthread> workers;
        for (int w = 0; w < 4; ++w) {
            workers.emplace_back([&] {
                for (std::size_t i = next++; i < cases.size() && !HasFailure(); i = next++) {
                    int caseKills = 0;
                    const Case& c = cases[i];
                    EXPECT_TRUE(crashAndRecover(c.kind->secondUpdate, c.kind->swap, c.kind->fault, c.step, c.recoveryStop,
                                                caseKills))
                        << "step " << c.step << " was never reached";
                    killCount += caseKills;
                }
            });
        }
    }
    kills = killCount;
    std::printf("crash harness: %d kills\n", kills);
    EXPECT_GE(kills, 200);
}

// A second update killed at every step of its backup rotation (from the save of the rotation's
// mark to the deletion of the earlier record), after which the application is replaced by other
// means (its own updater): the next launch settles every record without an issue, and the next
// update installs.
TEST_F(InstallCrashHarnessTest, AKillInsideARotationThenAnApplicationChangedByOtherMeansStillUpdates) {
    const fs::path measure = freshCase(true);
    const ChildRun full = runChild({"install", measure.string(), "3.0", "renames", "none", "0", Uuid::random().text()});
    ASSERT_EQ(full.lines.back(), "installed");
    int markStep = 0, deleteStep = 0;
    bool preparing = false;
    for (const std::string& line : full.lines) {
        const int step = std::atoi(line.c_str() + 5);
        if (line.ends_with(" save preparing")) preparing = true;
        if (preparing && markStep == 0 && line.ends_with(" save cleanupPending")) markStep = step;
        if (markStep != 0 && deleteStep == 0 && line.ends_with(" delete")) deleteStep = step;
    }
    ASSERT_GT(markStep, 1);
    ASSERT_GT(deleteStep, markStep);
    fs::remove_all(measure);
    const std::string v4 = digest(templates / "Download-4.0/Foo.app");
    const std::string v5 = digest(templates / "Download-5.0/Foo.app");

    // From inside the mark's write (not yet renamed into place) to the deletion.
    for (int stopAt = markStep - 1; stopAt <= deleteStep; ++stopAt) {
        SCOPED_TRACE("killed at step " + std::to_string(stopAt));
        const fs::path folder = freshCase(true);
        const ChildRun killed = runChild({"install", folder.string(), "3.0", "renames", "none", std::to_string(stopAt),
                                          Uuid::random().text()});
        ASSERT_TRUE(killed.stopped);
        const fs::path target = folder / "Applications/Foo.app";
        fs::remove_all(target);
        fs::copy(templates / "Download-4.0/Foo.app", target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

        int kills = 0;
        recover(folder, 0, kills);
        DurableUpdateTransactionJournal journal(folder / "Application Support/UpdateTransactions/v1");
        EXPECT_TRUE(journal.listRecords().value().empty());
        EXPECT_EQ(digest(target), v4);

        const ChildRun next = runChild({"install", folder.string(), "5.0", "renames", "none", "0", Uuid::random().text()});
        ASSERT_FALSE(next.lines.empty());
        EXPECT_EQ(next.lines.back(), "installed");
        EXPECT_EQ(digest(target), v5);
        EXPECT_EQ(digest(folder / "Applications/.Foo.tandrel-last-known-good.app"), v4);
        for (const auto& entry : fs::directory_iterator(folder / "Applications")) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".tandrel-staging-")) << entry.path();
        }
        fs::remove_all(folder);
    }
}

// A journal folder holding, beside the record of an interrupted update, a record file others may
// read and a ".json" file that is no operation's: the two are moved into the quarantine beside the
// journal, kept whole, and the interrupted update is recovered as usual.
TEST_F(InstallCrashHarnessTest, ABadAndAForeignJournalFileDoNotStopTheRecoveryOfAGoodRecord) {
    const fs::path folder = freshCase(false);
    // The kill lands after the original went to its backup name.
    const fs::path measure = freshCase(false);
    const ChildRun full = runChild({"install", measure.string(), "2.0", "renames", "none", "0", Uuid::random().text()});
    int stopAt = 0;
    for (const std::string& line : full.lines) {
        if (line.ends_with(" save originalBackedUp")) stopAt = std::atoi(line.c_str() + 5);
    }
    ASSERT_GT(stopAt, 0);
    const ChildRun killed = runChild({"install", folder.string(), "2.0", "renames", "none", std::to_string(stopAt),
                                      Uuid::random().text()});
    ASSERT_TRUE(killed.stopped);

    const fs::path journalFolder = folder / "Application Support/UpdateTransactions/v1";
    fs::path good;
    for (const auto& entry : fs::directory_iterator(journalFolder)) {
        if (entry.path().extension() == ".json") good = entry.path();
    }
    ASSERT_FALSE(good.empty());
    const fs::path bad = journalFolder / (toLower(Uuid::random().text()) + ".json");
    fs::copy_file(good, bad);
    fs::permissions(bad, fs::perms(0644));
    {
        std::FILE* out = std::fopen((journalFolder / "notes.json").c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fputs("{\"not\":\"a record\"}", out);
        std::fclose(out);
    }

    const ChildRun recovered = runChild({"recover", folder.string(), "0"});
    ASSERT_FALSE(recovered.lines.empty());
    EXPECT_EQ(recovered.lines.back(), "report 1 1 0");
    checkRecovered(folder, firstUpdate(), "bad and foreign journal files");
    EXPECT_EQ(digest(folder / "Applications/Foo.app"), v1);
    const fs::path quarantine = folder / "Application Support/UpdateTransactions/quarantine";
    EXPECT_TRUE(fs::is_regular_file(quarantine / bad.filename()));
    EXPECT_TRUE(fs::is_regular_file(quarantine / "notes.json"));
    EXPECT_FALSE(fs::exists(good));
}

}  // namespace
}  // namespace tandrel
