// What the helper does on the file system, attacked by an unprivileged user: the real daemon runs
// as root, the client and the attacker's helpers run as the tests' unprivileged user. Each attack
// must leave everything outside the allowed folders unchanged, whatever the interleaving: the
// swap loops below only change which of the refusals or harmless successes a round gets.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RealWardkeep.h"
#include "support/FileModes.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::RealWardkeep;

// The `user.` prefix is the namespace in which Linux keeps extended attributes of ordinary files,
// so the bare macOS name could not be set here.
constexpr const char* kQuarantine = "user.com.apple.quarantine";
// Requests per attack, and the most exchanges one swapping helper makes.
constexpr int kRounds = 12;
// Bounds the child's life should the pipe never close. Reaching the bound also ends the loop with
// status 0, so it does not count as a failure.
constexpr long kMaximumSwaps = 20'000'000;

// The mode is set by `chmod` after writing because the umask limits the mode of a newly created
// file, and a file that already exists keeps its old one. Only the file gets `mode`; folders made
// on the way get the default.
void writeFile(const fs::path& path, const std::string& text, mode_t mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// `lchown` changes a link itself and the iterator does not descend into linked folders, so a tree
// holding links to `outside` can be given away while their targets stay root's.
void giveTree(const fs::path& root, uid_t uid, gid_t gid) {
    ::lchown(root.c_str(), uid, gid);
    if (!fs::is_directory(fs::symlink_status(root))) return;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        ::lchown(it->path().c_str(), uid, gid);
}

// Runs `work` in a child process as the client user; returns its pid.
template <typename Work>
pid_t asClient(const RealWardkeep& daemon, Work work) {
    // The child is a copy of the whole test process, so `work` may use the caller's locals by
    // reference. The groups and the gid are dropped before the uid, since after `setuid` the
    // process no longer has the right to change them. It leaves through `_exit`, so neither the
    // copied fixture's destructors nor exit handlers run a second time; 126 means the change of
    // user failed.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(daemon.clientGid()) != 0 || ::setuid(daemon.clientUid()) != 0)
            ::_exit(126);
        ::_exit(work());
    }
    return pid;
}

// Gives an exit code as it is and a death by signal as 128 plus its number, as a shell does: a
// child ended by SIGKILL (9) yields 137. An interrupted wait is taken up again, otherwise `status`
// would be read before it was filled in.
int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The attacker's swapping helper: exchanges each pair of names (a real folder and a link out of
// the allowed folders) over and over, until the test closes the pipe or the swaps run out.
class Swapper {
public:
    Swapper(const RealWardkeep& daemon, std::vector<std::pair<fs::path, fs::path>> pairs) {
        int fds[2];
        // Close-on-exec matters for the write end: a client program started while the swaps run
        // would otherwise inherit it, and the child would not see the pipe close until that
        // program had ended too.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = asClient(daemon, [&, stop = fds[0], testsEnd = fds[1]] {
            ::close(testsEnd);  // so that the test closing its end is seen here
            for (long swaps = 0; swaps < kMaximumSwaps; ++swaps) {
                // The pairs take turns: with two of them, even counts exchange the first and odd
                // counts the second.
                const auto& [a, b] = pairs[static_cast<std::size_t>(swaps) % pairs.size()];
                // RENAME_EXCHANGE swaps both names in one atomic step, so each name exists at
                // every moment and resolves to either the real folder or the link. Two plain
                // renames would leave gaps in which a request merely finds nothing.
                if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return 2;
                if (swaps % 64 == 0) {
                    // Nothing is ever written to the pipe; its closing makes `poll` report a
                    // hang-up, which needs no asking for in `events`. The zero time-out keeps the
                    // swaps going. The check comes after the exchanges numbered 0, 64, 128 and so
                    // on, all of the first pair, so a stop there leaves that pair exchanged:
                    // stopping at 64 means 33 exchanges of the first pair and 32 of the second.
                    pollfd poll{stop, POLLIN, 0};
                    if (::poll(&poll, 1, 0) > 0) break;  // the test closed its end
                }
            }
            return 0;
        });
        ::close(fds[0]);
        stop_ = fds[1];
    }
    // Ends the child also when a test leaves its body early, and before TearDown compares the
    // trees, because the object is a local of the test body.
    ~Swapper() { finish(); }
    int finish() {
        // Makes a second call harmless: the destructor runs after a test's own `finish()` and must
        // neither close the descriptor again nor wait for a pid already reaped.
        if (pid_ <= 0) return status_;
        ::close(stop_);
        status_ = waitFor(pid_);
        pid_ = 0;
        return status_;
    }

private:
    pid_t pid_ = 0;
    int stop_ = -1;
    int status_ = 0;
};

// Two trees with matching names face each other: `outside`, root's, with files reading "victim",
// and `box`, the client user's, with files reading "mine". While `box` is exchanged with its link,
// a request for `box/file` resolves to `outside/file`, an existing target, so a request that
// followed the link would do visible damage. The tests mostly accept several statuses; the
// comparison in TearDown is what proves that nothing got out.
class FilesystemAttackTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp before any tree is built, yet TearDown still runs, which is
        // why it asks the same question first.
        if (!daemon.privileged()) GTEST_SKIP() << "the attacks need the daemon as root and the client as another user";
        daemon.useFilesystemTools({"/usr/sbin/chown", "/bin/chmod", "/bin/mkdir", "/bin/rmdir", "/bin/rm", "/bin/mv",
                                   "/bin/cp", "/usr/bin/touch"});
        daemon.start();
        client = RealWardkeep::signedClient();
        // Outside every allowed folder: root's, with the names the attacks aim at.
        for (const fs::path& bundle : {outside / "Att.app", outside / ".tandrel-staging-A.app", outside / ".tandrel-staging-M.app",
                                       outside / "Foo.app", outside / ".Foo.tandrel-last-known-good.app"})
            writeFile(bundle / "Contents" / "Info.plist", "victim", 0644);
        writeFile(outside / "file", "victim", 0644);
        fs::create_directories(outside / "emptydir");
        // Some file systems take no user attributes; the result is kept so that TearDown looks for
        // the attribute only where it could be set.
        quarantined = ::setxattr((outside / "Att.app" / "Contents" / "Info.plist").c_str(), kQuarantine, "q", 1, 0) == 0;
        // Taken once `outside` is complete, attribute included. Anything added to `outside` after
        // this would count as a change.
        outsideBefore = test::treeDigest(outside);
        // The attacker's folder inside the application folder, and in it a folder that swaps
        // places with a link out.
        users = daemon.root() / "Applications" / "Users";
        for (const fs::path& bundle : {box / "Att.app", box / ".tandrel-staging-A.app", box / ".tandrel-staging-M.app",
                                       box / "Foo.app", box / ".Foo.tandrel-last-known-good.app", users / "Inner.app"})
            writeFile(bundle / "Contents" / "Info.plist", "mine", 0644);
        writeFile(box / "file", "mine", 0644);
        fs::create_directories(box / "emptydir");
        // The link stands beside `Box` in the same folder, so the client user, who owns that
        // folder, can exchange the two.
        fs::create_directory_symlink(outside, users / "BoxLink");
        // A second way out, one level deeper: here the bundle's own path stays real and only the
        // `Contents` inside it turns into a link.
        fs::create_directory_symlink(outside / "Att.app" / "Contents", users / "Inner.app" / "ContentsLink");
        // Comes last so that it covers everything built above, including the links, which the
        // client user must be able to rename.
        giveTree(users, daemon.clientUid(), daemon.clientGid());
    }

    void TearDown() override {
        if (!daemon.privileged()) return;
        EXPECT_EQ(test::treeDigest(outside), outsideBefore) << "something outside the allowed folders changed";
        // Checked apart from the digest: a quarantine removal that followed a link would strip
        // this attribute and leave the file's text as it was.
        if (quarantined) {
            EXPECT_GT(::getxattr((outside / "Att.app" / "Contents" / "Info.plist").c_str(), kQuarantine, nullptr, 0), 0);
        }
    }

    Json run(const std::vector<std::string>& arguments) { return daemon.runClient(client, arguments).outcome; }
    // Puts `repeat` and the number of rounds before the request, as in `repeat 12 run /bin/chmod
    // 0777 <path>`. The client then answers with an `outcomes` list rather than a single status,
    // which is what `expectEachOf` reads.
    Json repeated(const std::vector<std::string>& request) {
        std::vector<std::string> arguments{"repeat", std::to_string(kRounds)};
        arguments.insert(arguments.end(), request.begin(), request.end());
        return run(arguments);
    }
    // The object is built directly in the caller. A copy would share the pid and the descriptor,
    // and the first of the two to be destroyed would end the swaps for both.
    Swapper swapping() {
        return Swapper(daemon, {{box, users / "BoxLink"}, {users / "Inner.app" / "Contents", users / "Inner.app" / "ContentsLink"}});
    }
    std::string in(const std::string& name) const { return (box / name).string(); }

    // Must stay declared before `outside` and `box`, whose initialisers call it: members are
    // initialised in the order of their declaration.
    RealWardkeep daemon;
    fs::path client;
    fs::path outside = daemon.folder() / "outside";
    fs::path users;
    // Spelled from `folder()` while `users` comes from `root()`; the two have to name the same
    // place, or `box` would not lie beside `BoxLink`.
    fs::path box = daemon.folder() / "root" / "Applications" / "Users" / "Box";
    std::string outsideBefore;
    bool quarantined = false;
};

// Every command family's statuses over the rounds: each is a refusal or the work done inside.
void expectEachOf(const Json& outcome, const std::vector<int>& allowed) {
    // A failed ASSERT in here returns from this function only, so the test goes on with its next
    // request and still reaches `swapper.finish()`.
    ASSERT_TRUE(outcome.contains("outcomes")) << outcome.dump();
    for (const auto& round : outcome["outcomes"]) {
        ASSERT_TRUE(round.contains("status")) << round.dump();
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), round["status"].get<int>()), allowed.end()) << round.dump();
    }
}

TEST_F(FilesystemAttackTest, AFolderSwappedForALinkNeverLetsAFilesystemToolOut) {
    Swapper swapper = swapping();
    // These are the ids `box` already has, so a chown that succeeds inside takes no rights from
    // the swapping child, while on the root-owned entries of `outside` it would be a change.
    const std::string owner = std::to_string(daemon.clientUid()) + ":" + std::to_string(daemon.clientGid());
    for (const std::vector<std::string>& request : std::vector<std::vector<std::string>>{
             {"/bin/chmod", "0777", in("file")},
             {"/bin/chmod", "-R", "0700", box.string()},
             {"/usr/sbin/chown", "-R", owner, box.string()},
             {"/usr/sbin/chown", owner, in("file")},
             {"/usr/bin/touch", in("file")},
             {"/bin/mkdir", in("made")},
             {"/bin/cp", in("file"), in("copied")},
             {"/bin/mv", in("file"), in("moved")},
             {"/bin/rmdir", in("emptydir")},
             {"/bin/rm", "-rf", in(".tandrel-staging-A.app")},
             {"/bin/rm", "-f", in("moved")},
         }) {
        SCOPED_TRACE(request[0] + " " + request[1]);
        std::vector<std::string> arguments{"run"};
        arguments.insert(arguments.end(), request.begin(), request.end());
        // 126 is the helper's refusal, 1 a failure of the work itself. Requests use up their own
        // ground, so a later round can fail where the first succeeded: `made` can be created once,
        // and `file` is gone after it has been moved.
        expectEachOf(repeated(arguments), {0, 1, 126});
    }
    // Status 0 shows that no exchange failed, so the links really kept changing places during the
    // requests.
    EXPECT_EQ(swapper.finish(), 0);
}

TEST_F(FilesystemAttackTest, OptionsCarryingPathsAndSetIdModesAreRefused) {
    const std::string root = daemon.root().string();
    const auto app = daemon.root() / "Applications" / "Example.app";
    fs::create_directories(app);
    ::chmod(app.c_str(), 0755);
    const std::string target = root + "/Library/x";
    struct Refusal {
        std::vector<std::string> arguments;
        std::string standardError;
    };
    // The same option is tried joined to its value, after `=` and as a word of its own; in the
    // last form the message names the option alone. `-S` follows an operand, so options are looked
    // for there too. What is permitted depends on the tool: `-R` is refused for cp, but with chmod
    // it passes and the mode 1777 is what gets refused.
    for (const Refusal& refusal : std::vector<Refusal>{
             {{"/bin/cp", "-t" + outside.string(), target}, "Option not permitted: -t" + outside.string()},
             {{"/bin/cp", "--target-directory=" + outside.string(), target}, "Option not permitted: --target-directory=" + outside.string()},
             {{"/bin/mv", "-t", outside.string(), target}, "Option not permitted: -t"},
             {{"/bin/mv", target, "-S", outside.string()}, "Option not permitted: -S"},
             {{"/bin/chmod", "--reference=" + (outside / "file").string(), app.string()},
              "Option not permitted: --reference=" + (outside / "file").string()},
             {{"/bin/mkdir", "-m", "4777", root + "/Library/made"}, "Option not permitted: -m"},
             {{"/bin/cp", "-R", (outside / "Att.app").string(), target}, "Option not permitted: -R"},
             {{"/bin/chmod", "4755", app.string()}, "Mode not permitted: 4755"},
             {{"/bin/chmod", "2755", app.string()}, "Mode not permitted: 2755"},
             {{"/bin/chmod", "-R", "1777", app.string()}, "Mode not permitted: 1777"},
             {{"/bin/chmod", "u+s", app.string()}, "Mode not permitted: u+s"},
         }) {
        SCOPED_TRACE(refusal.standardError);
        std::vector<std::string> arguments{"run"};
        arguments.insert(arguments.end(), refusal.arguments.begin(), refusal.arguments.end());
        // Compares the whole answer, so output on the standard output or a differently worded
        // refusal fails as well.
        EXPECT_EQ(run(arguments), (Json{{"status", 126}, {"standardOutput", ""}, {"standardError", refusal.standardError}}));
    }
    struct stat info {};
    ASSERT_EQ(::stat(app.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_FALSE(fs::exists(daemon.root() / "Library" / "x"));

    // A copy reads with the caller's rights: a root-only file under the roots is not copied.
    writeFile(daemon.root() / "Library" / "secret", "root only", 0600);
    // Both paths lie under the allowed roots, so the request is not refused with 126; it fails
    // with 1 when the copy is attempted.
    const Json copied = run({"run", "/bin/cp", root + "/Library/secret", root + "/Library/copy"});
    EXPECT_EQ(copied["status"], 1) << copied.dump();
    EXPECT_FALSE(fs::exists(daemon.root() / "Library" / "copy"));
}

TEST_F(FilesystemAttackTest, AFolderSwappedForALinkNeverLetsABundleMutationOut) {
    Swapper swapper = swapping();
    // The destination is the same in each round, and staging onto an existing name is rejected, so
    // after one success the remaining rounds can only be refused.
    const Json stage = repeated({"mutate", "stage", (users / "Inner.app").string(), in(".tandrel-staging-S.app")});
    expectEachOf(stage, {0, 78, 1});
    // This bundle is reached through the swapped `Box`, the one on the next line through its own
    // swapped `Contents`. Both links lead to the same `Info.plist` in `outside`, whose attribute
    // TearDown looks for.
    expectEachOf(repeated({"mutate", "removeAcceptedQuarantine", in("Att.app")}), {0, 78, 1});
    expectEachOf(repeated({"mutate", "removeAcceptedQuarantine", (users / "Inner.app").string()}), {0, 78, 1});
    expectEachOf(repeated({"mutate", "backupInstalled", in("Foo.app"), in(".Foo.tandrel-last-known-good.app")}), {0, 78, 1});
    expectEachOf(repeated({"mutate", "restoreBackup", in(".Foo.tandrel-last-known-good.app"), in("Foo.app")}), {0, 78, 1});
    expectEachOf(repeated({"mutate", "keepAside", in(".Foo.tandrel-last-known-good.app"), in(".Foo.tandrel-kept-0123abcd.app")}),
                 {0, 78, 1});
    expectEachOf(repeated({"mutate", "promoteStaged", in(".tandrel-staging-M.app"), in("Moved.app")}), {0, 78, 1});
    expectEachOf(repeated({"mutate", "removeStaging", in(".tandrel-staging-A.app")}), {0, 78, 1});
    expectEachOf(repeated({"mutate", "removeFailedTarget", in("Foo.app"), in(".Foo.tandrel-last-known-good.app")}), {0, 78, 1});
    expectEachOf(repeated({"mutate", "removePriorBackup", in(".Foo.tandrel-last-known-good.app"), in("Foo.app")}), {0, 78, 1});
    EXPECT_EQ(swapper.finish(), 0);
}

TEST_F(FilesystemAttackTest, AStagedCopyHoldsNoSetIdBitNoSpecialFileAndNothingTheCallerCannotRead) {
    // Lies beside the helper's root, not in it: a bundle to stage may come from elsewhere, as long
    // as the caller can read it.
    const fs::path sources = daemon.folder() / "sources";
    const auto applications = daemon.root() / "Applications";
    // 78 means the request was turned down as a whole, 1 that the staging began and failed. The
    // cases below rely on telling the two apart.
    const Json done{{"status", 0}, {"message", ""}};
    const Json rejected{{"status", 78}, {"message", "Application bundle mutation request was rejected"}};
    const Json failed{{"status", 1}, {"message", "Application staging failed"}};

    // The client's own bundle with set-id programs and a sticky folder.
    const fs::path setId = sources / "SetId.app";
    writeFile(setId / "Contents" / "MacOS" / "tool", "#!/bin/sh\nid -u\n", 0755);
    writeFile(setId / "Contents" / "MacOS" / "group", "#!/bin/sh\n", 0755);
    fs::create_directories(setId / "Contents" / "Shared");
    // Ownership goes first because on Linux a change of owner clears the set-id bits of executable
    // files; with the modes set earlier, the copy would have nothing to drop.
    giveTree(sources, daemon.clientUid(), daemon.clientGid());
    ::chmod((setId / "Contents" / "MacOS" / "tool").c_str(), 04755);
    ::chmod((setId / "Contents" / "MacOS" / "group").c_str(), 02755);
    ::chmod((setId / "Contents" / "Shared").c_str(), 01777);
    const std::string staged = (applications / ".tandrel-staging-SETID.app").string();
    ASSERT_EQ(run({"mutate", "stage", setId.string(), staged}), done);
    for (auto it = fs::recursive_directory_iterator(staged); it != fs::recursive_directory_iterator(); ++it) {
        struct stat info {};
        ASSERT_EQ(::lstat(it->path().c_str(), &info), 0);
        // The mask 07000 covers set-user-id (04000), set-group-id (02000) and sticky (01000).
        EXPECT_EQ(info.st_mode & 07000, 0u) << it->path();
        EXPECT_EQ(info.st_uid, 0u) << it->path();
    }
    struct stat tool {};
    ASSERT_EQ(::stat((fs::path(staged) / "Contents" / "MacOS" / "tool").c_str(), &tool), 0);
    // Only the special bit goes: 04755 in the source becomes 0755, with the ordinary permissions
    // kept.
    EXPECT_EQ(tool.st_mode & 07777, 0755u);

    // A second copy onto the same destination, after a first one planted a link there, is refused.
    const fs::path planting = sources / "Planting.app";
    fs::create_directories(planting);
    // Were the second bundle merged into the first copy, its `Contents/Info.plist` would pass
    // through this link and land in `outside/Foo.app/Info.plist`.
    fs::create_directory_symlink(outside / "Foo.app", planting / "Contents");
    const fs::path second = sources / "Second.app";
    writeFile(second / "Contents" / "Info.plist", "written through", 0644);
    giveTree(sources, daemon.clientUid(), daemon.clientGid());
    const std::string destination = (applications / ".tandrel-staging-TWICE.app").string();
    ASSERT_EQ(run({"mutate", "stage", planting.string(), destination}), done);
    // The link is copied as a link, not followed, which is what makes a second copy onto this
    // destination dangerous.
    EXPECT_TRUE(fs::is_symlink(fs::path(destination) / "Contents"));
    EXPECT_EQ(run({"mutate", "stage", second.string(), destination}), rejected);
    // So is any destination that is already there.
    EXPECT_EQ(run({"mutate", "stage", second.string(), staged}), rejected);

    // A FIFO (or any special file) is not copied; the copy fails and leaves nothing behind.
    const fs::path special = sources / "Special.app";
    writeFile(special / "Contents" / "Info.plist", "x", 0644);
    // Opening a FIFO to read blocks until someone writes, so a copy that treated it as a plain
    // file would hang here instead of failing.
    ASSERT_EQ(::mkfifo((special / "Contents" / "pipe").c_str(), 0644), 0);
    giveTree(sources, daemon.clientUid(), daemon.clientGid());
    const std::string fifoStaging = (applications / ".tandrel-staging-FIFO.app").string();
    EXPECT_EQ(run({"mutate", "stage", special.string(), fifoStaging}), failed);
    // `symlink_status` does not follow links, so even a dangling link left at the destination
    // would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(fifoStaging)));

    // What the caller cannot read is never copied: a root-only file inside its bundle, or a
    // bundle in a folder it cannot enter.
    const fs::path withSecret = sources / "WithSecret.app";
    writeFile(withSecret / "Contents" / "Info.plist", "x", 0644);
    giveTree(sources, daemon.clientUid(), daemon.clientGid());
    // Written after `giveTree`, so it stays root's with mode 0600; the other way round, the client
    // user would own it and could read it.
    writeFile(withSecret / "Contents" / "secret", "root only", 0600);
    const std::string secretStaging = (applications / ".tandrel-staging-SECRET.app").string();
    EXPECT_EQ(run({"mutate", "stage", withSecret.string(), secretStaging}), failed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(secretStaging)));
    const fs::path closed = daemon.folder() / "closed";
    writeFile(closed / "Closed.app" / "Contents" / "Info.plist", "root only", 0644);
    ::chmod(closed.c_str(), 0700);
    // The files in the bundle are readable by all; only the 0700 folder above keeps the caller
    // out. The answer is a rejection, not a failed copy as for the secret file.
    EXPECT_EQ(run({"mutate", "stage", (closed / "Closed.app").string(), (applications / ".tandrel-staging-CLOSED.app").string()}),
              rejected);
    EXPECT_FALSE(fs::exists(applications / ".tandrel-staging-CLOSED.app"));
}

}  // namespace
}  // namespace tandrel
