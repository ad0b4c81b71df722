/*
 * Sends application bundle mutations to an in-process Wardkeep service as JSON text and checks
 * both the reply and what changed on disk. The fixture builds a temporary folder tree, the service
 * is created over that layout, and the reply callback is turned into a future the tests can wait
 * on. One test checks that refused requests leave the tree as it was, one walks a bundle through a
 * chain of mutations in which later steps need the results of earlier ones, and one checks the
 * statuses reported when the copying tool fails. Tool paths are read when the service is created,
 * so a test must set them before that.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ThreadSet.h"
#include "Wardkeep.h"
#include "base/Clock.h"
#include "platform/ProgramLocation.h"
#include "support/FakeTool.h"
#include "support/TempDir.h"
#include "support/FileModes.h"

namespace tandrel {
namespace {

using test::FakeResponse;
using test::FakeTool;
using test::TempDir;

// The default status of -1 matches none of the statuses the tests expect (0, 1, 3, 78, 124, 127),
// so the empty result returned after a missing reply cannot pass a comparison by accident.
struct MutationResult {
    std::int32_t status = -1;
    std::string message;
    bool operator==(const MutationResult&) const = default;
};

// Found by GoogleTest through the namespace of its argument, so a failed comparison prints the
// status and the quoted message instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const MutationResult& result) {
    return out << result.status << " \"" << result.message << "\"";
}

// The content marks which bundle is which after a move. The temporary stream is closed at the end
// of its statement, so the text is on disk before the service is asked for anything. Calling this
// on an existing bundle replaces the text.
void makeBundle(const std::filesystem::path& bundle, const std::string& content) {
    std::filesystem::create_directories(bundle / "Contents" / "MacOS");
    std::ofstream(bundle / "Contents" / "MacOS" / "App") << content;
}

// A file that cannot be opened reads as an empty string, so comparing with a non-empty text also
// proves that the file is there.
std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds the request text. Without a related path the member is left out altogether, not sent as
// null. The version can be set so that a test can send one the service refuses.
std::string request(const std::string& mutation, const std::string& source, const std::optional<std::string>& related,
                    std::int64_t version = 1) {
    nlohmann::json object{{"protocolVersion", version}, {"mutation", mutation}, {"sourcePath", source}};
    if (related) object["relatedPath"] = *related;
    return object.dump();
}

constexpr const char* kUuid = "0b1c2d3e-aaaa-bbbb-cccc-1234567890ab";

// One service over a layout whose application folder lies in a temporary folder; the copying
// tool is the program's own ditto, the attribute tool a recording fake.
class WardkeepBundleMutationTest : public ::testing::Test {
protected:
    // The members below are initialised before this body runs, so the paths are already set. The
    // fake attribute tool gets one default answer here, with which a quarantine request ends in
    // status 0.
    WardkeepBundleMutationTest() {
        std::filesystem::create_directories(applications);
        std::filesystem::create_directories(elsewhere);
        std::filesystem::create_directories(downloads);
        xattr.otherwise(FakeResponse{});
    }

    // Puts a shell script in place of the copying tool and points dittoPath at it. Call it before
    // makeService(), which copies the path into the layout; a service made earlier keeps the old
    // one.
    void writeDitto(const std::string& body) {
        const auto path = dir.path() / "bin" / "ditto";
        dittoPath = path.string();
        std::filesystem::remove(path);
        std::ofstream(path) << "#!/bin/sh\n" << body;
        // A file created through a stream has no execute permission, so without this the script
        // could not be started.
        std::filesystem::permissions(path, std::filesystem::perms(0755));
    }

    // Reads dittoPath at the time of the call, so a test can make several services with different
    // tools. The root is passed with a trailing slash, although the refusal message names the
    // folder without one.
    std::shared_ptr<Wardkeep> makeService() {
        WardkeepSystemLayout layout;
        layout.applicationRoots = {applications.string() + "/"};
        layout.dittoPath = dittoPath;
        layout.xattrPath = xattr.pathString();
        layout.sudoersDirectory = (dir.path() / "sudoers.d").string();
        return Wardkeep::create(layout, clock, threads);
    }

    // Waits for the reply for up to 60 seconds of real time, not of the manual clock, so a lost
    // reply becomes a test failure instead of a hang.
    MutationResult mutate(Wardkeep& service, const std::string& data) {
        auto future = start(service, data);
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "no reply";
            return {};
        }
        return future.get();
    }

    // Sends the request without waiting. The callback shares ownership of the promise and the
    // counter, so a reply that comes after the caller has given up still finds both alive.
    std::future<MutationResult> start(Wardkeep& service, const std::string& data) {
        auto promise = std::make_shared<std::promise<MutationResult>>();
        auto calls = std::make_shared<std::atomic<int>>(0);
        service.performApplicationBundleMutation(data, [promise, calls](std::int32_t status, std::string message) {
            // fetch_add returns the value before the addition: 0 for the first reply, which
            // fulfils the promise, and 1 for a second, which is recorded as a failure. Setting the
            // promise twice would throw inside the callback instead.
            if (calls->fetch_add(1) == 0) promise->set_value(MutationResult{status, std::move(message)});
            else ADD_FAILURE() << "a second reply";
        });
        // Taking the future after the call is fine even if the reply has already come, because the
        // promise keeps the value.
        return promise->get_future();
    }

    std::string app(const std::string& name) const { return (applications / name).string(); }
    // For "Foo" this gives the hidden name
    // .Foo.tandrel-last-known-good-0b1c2d3e-aaaa-bbbb-cccc-1234567890ab.app in the application
    // folder.
    std::string backupOf(const std::string& name) const {
        return app("." + name + ".tandrel-last-known-good-" + kUuid + ".app");
    }

    // Must stay the first member: the paths below are derived from it during initialisation, and
    // it is destroyed last, after the objects that use the folder.
    TempDir dir;
    std::filesystem::path applications = dir.path() / "root" / "Applications";
    std::filesystem::path elsewhere = dir.path() / "root" / "Elsewhere";
    std::filesystem::path downloads = dir.path() / "downloads";
    // The program's own ditto, unless a test writes a script in its place.
    std::string dittoPath = (std::filesystem::create_directories(dir.path() / "bin"), ProgramLocation::current().tool("ditto")).string();
    // Must stay below dittoPath, whose initialiser creates the bin folder as a side effect.
    FakeTool xattr{dir.path() / "bin", "xattr"};
    ManualClock clock;
    ThreadSet threads;
};

// The tree holds a valid counterpart for many of the refused requests, such as a staged bundle and
// a backup, so that a refusal comes from the rule being tested and not from a missing file.
TEST_F(WardkeepBundleMutationTest, RefusedRequestsAreRejectedAndChangeNothing) {
    makeBundle(applications / "Foo.app", "installed");
    makeBundle(backupOf("Foo"), "backup");
    makeBundle(applications / ".tandrel-staging-STAGED.app", "staged");
    makeBundle(downloads / "New.app", "new");
    makeBundle(elsewhere / ".tandrel-staging-OTHER.app", "other folder");
    makeBundle(elsewhere / "Victim.app", "victim");
    makeBundle(dir.path() / "Victim.app", "outside");
    // These three links have names inside the application folder but lead outside it: one to an
    // ordinary bundle, one to a staged bundle, and one to a whole folder. They show that checking
    // the path's text alone is not enough.
    std::filesystem::create_directory_symlink(elsewhere / "Victim.app", applications / "Link.app");
    std::filesystem::create_directory_symlink(elsewhere / ".tandrel-staging-OTHER.app",
                                              applications / ".tandrel-staging-LINK.app");
    std::filesystem::create_directory_symlink(elsewhere, applications / "Folder");
    std::filesystem::create_directories(applications / "Plain");
    const std::string staging = app(".tandrel-staging-STAGED.app");
    const std::string newStaging = app(std::string(".tandrel-staging-") + kUuid + ".app");
    const std::string backup = backupOf("Foo");
    // A valid request for a staged bundle that does not exist. Padded with trailing spaces, which
    // JSON allows, it differs only in length: at 16,385 bytes it is refused with 78, at 16,384 it
    // succeeds with 0, since removing what is not there counts as done.
    const std::string oversize = request("removeStaging", app(".tandrel-staging-NONE.app"), std::nullopt);

    // A location outside the application folders is refused with its folder and the helper's named.
    struct Case {
        std::string name;
        std::string data;
        std::optional<std::filesystem::path> outside = std::nullopt;
    };
    // The third member is set where the longer message is expected. For example, ../../Victim.app
    // under root/Applications resolves to the temporary folder itself, so that folder is named.
    // Paths that leave through a link, or a related path in another folder for a promote, backup
    // or keepAside whose source is inside, get the short message.
    const std::vector<Case> cases{
        {"protocol version 2", request("stage", (downloads / "New.app").string(), newStaging, 2)},
        {"not JSON", "{\"protocolVersion\": 1,"},
        {"unknown mutation", request("explode", app("Foo.app"), std::nullopt)},
        {"missing source", R"({"protocolVersion":1,"mutation":"removeStaging"})"},
        {"wrong type", R"({"protocolVersion":"1","mutation":"removeStaging","sourcePath":"/x/.tandrel-staging-a.app"})"},
        {"16,385 bytes", oversize + std::string(16385 - oversize.size(), ' ')},
        {"relative source", request("removeStaging", "root/Applications/.tandrel-staging-STAGED.app", std::nullopt)},
        {"source not a bundle", request("removeAcceptedQuarantine", app("Plain"), std::nullopt)},
        {"staging name not a bundle", request("removeStaging", app(".tandrel-staging-STAGED.zip"), std::nullopt)},
        {"copy into its own source", request("stage", app("Foo.app"), app("Foo.app/.tandrel-staging-X.app"))},
        {"copy without the staging prefix", request("stage", (downloads / "New.app").string(), app("New.app"))},
        {"copy out of the application folders", request("stage", app("Foo.app"), (dir.path() / ".tandrel-staging-X.app").string()),
         dir.path()},
        {"copy through a link out of the folders", request("stage", app("Foo.app"), app("Folder/.tandrel-staging-X.app"))},
        {"copy without destination", request("stage", app("Foo.app"), std::nullopt)},
        {"promote onto a hidden name", request("promoteStaged", staging, app(".Foo.app"))},
        {"promote into another folder", request("promoteStaged", staging, (elsewhere / "Foo.app").string())},
        {"promote a bundle that is not staged", request("promoteStaged", backup, app("Foo.app"))},
        {"backup named for another application", request("backupInstalled", app("Foo.app"), app(".Bar.tandrel-last-known-good.app"))},
        {"backup in another folder", request("backupInstalled", app("Foo.app"), (elsewhere / ".Foo.tandrel-last-known-good.app").string())},
        {"restore with the roles swapped", request("restoreBackup", app("Foo.app"), backup)},
        {"prior backup with the roles swapped", request("removePriorBackup", app("Foo.app"), backup)},
        {"failed target with the roles swapped", request("removeFailedTarget", backup, app("Foo.app"))},
        {"failed target whose backup is absent", request("removeFailedTarget", app("Foo.app"), app(".Foo.tandrel-last-known-good.app"))},
        {"remove staging with a related path", request("removeStaging", staging, app("Foo.app"))},
        {"remove a bundle that is not staged", request("removeStaging", app("Foo.app"), std::nullopt)},
        {"remove staging through a link out of the folders", request("removeStaging", app(".tandrel-staging-LINK.app"), std::nullopt)},
        {"remove staging via ..", request("removeStaging", app("../Elsewhere/.tandrel-staging-OTHER.app"), std::nullopt),
         elsewhere},
        {"remove staging outside the folders", request("removeStaging", (elsewhere / ".tandrel-staging-OTHER.app").string(), std::nullopt),
         elsewhere},
        {"keep aside an installed bundle", request("keepAside", app("Foo.app"), app(".Foo.tandrel-kept-0123abcd.app"))},
        {"keep a backup aside under another application's name", request("keepAside", backup, app(".Bar.tandrel-kept-0123abcd.app"))},
        {"keep aside under a name that is not a kept name", request("keepAside", backup, app(".Foo.tandrel-kept-0123ABCD.app"))},
        {"keep aside onto a visible name", request("keepAside", staging, app("Foo.tandrel-kept-0123abcd.app"))},
        {"keep aside into another folder", request("keepAside", backup, (elsewhere / ".Foo.tandrel-kept-0123abcd.app").string())},
        {"keep aside without a kept name", request("keepAside", backup, std::nullopt)},
        {"keep aside something that is not there", request("keepAside", app(".tandrel-staging-NONE.app"), app(".Foo.tandrel-kept-0123abcd.app"))},
        {"keep aside a link out of the folders", request("keepAside", app(".tandrel-staging-LINK.app"), app(".Foo.tandrel-kept-0123abcd.app"))},
        {"keep aside outside the folders", request("keepAside", (elsewhere / ".tandrel-staging-OTHER.app").string(),
                                                   (elsewhere / ".Foo.tandrel-kept-0123abcd.app").string()), elsewhere},
        {"quarantine of a hidden bundle", request("removeAcceptedQuarantine", staging, std::nullopt)},
        {"quarantine with a related path", request("removeAcceptedQuarantine", app("Foo.app"), app("Foo.app"))},
        {"quarantine through a link out of the folders", request("removeAcceptedQuarantine", app("Link.app"), std::nullopt)},
        {"quarantine via ..", request("removeAcceptedQuarantine", app("../../Victim.app"), std::nullopt), dir.path()},
    };
    // One service handles the whole list, so a refusal must also leave it able to answer the next
    // request.
    auto service = makeService();
    // Taken once, after the setup and the service's creation, and compared after each case; the
    // digest covers the whole temporary folder, including the places outside the application
    // folder.
    const std::string before = test::treeDigest(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message = "Application bundle mutation request was rejected";
        if (c.outside)
            message += ": " + c.outside->string() + " is outside the folders the update helper may change (" +
                       applications.string() + "), so it changes nothing there.";
        EXPECT_EQ(mutate(*service, c.data), (MutationResult{78, message}));
        EXPECT_EQ(test::treeDigest(dir.path()), before);
    }
    // The quarantine cases were refused before the attribute tool was started.
    EXPECT_TRUE(xattr.invocations().empty());
    // 16,384 bytes are accepted.
    EXPECT_EQ(mutate(*service, oversize + std::string(16384 - oversize.size(), ' ')), (MutationResult{0, ""}));
}

// The steps form one chain, so their order matters: a promotion needs the target name to be free,
// and a restore needs the backup made earlier. Steps that later ones rely on use ASSERT, which
// stops the test at the first break.
TEST_F(WardkeepBundleMutationTest, EveryKindDoesExactlyItsOperation) {
    makeBundle(applications / "Foo.app", "old");
    makeBundle(downloads / "New.app", "new");
    std::filesystem::create_directory_symlink(downloads / "New.app", downloads / "Latest.app");
    auto service = makeService();
    // The upper-case identifier and the .APP ending are deliberate: this name must be accepted as
    // a staged bundle too.
    const std::string staging = app(".tandrel-staging-0B1C2D3E-AAAA-BBBB-CCCC-1234567890AB.APP");
    const std::string backup = backupOf("Foo");
    const MutationResult ok{0, ""};

    // The source of a copy may lie anywhere and is read at a link's target.
    ASSERT_EQ(mutate(*service, request("stage", (downloads / "Latest.app").string(), staging)), ok);
    EXPECT_EQ(readText(std::filesystem::path(staging) / "Contents" / "MacOS" / "App"), "new");
    EXPECT_TRUE(std::filesystem::is_directory(downloads / "New.app"));

    ASSERT_EQ(mutate(*service, request("removeAcceptedQuarantine", app("Foo.app"), std::nullopt)), ok);
    // A count of one also shows that the staging before it did not start the attribute tool.
    ASSERT_EQ(xattr.invocations().size(), 1u);
    const auto quarantine = xattr.invocations().front();
    // The tool is given the bundle the daemon opened, never the request's text.
    EXPECT_EQ(quarantine.arguments, (std::vector<std::string>{"-dr", "com.apple.quarantine", "/proc/self/fd/3"}));
    // The whole map is compared, so a variable inherited from the test's own environment would
    // fail here.
    EXPECT_EQ(quarantine.environment,
              (std::map<std::string, std::string>{{"LANG", "C"}, {"LC_ALL", "C"}, {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}}));

    ASSERT_EQ(mutate(*service, request("backupInstalled", app("Foo.app"), backup)), ok);
    // The backup is a move, not a copy. It frees the name that the promotion below needs.
    EXPECT_FALSE(std::filesystem::exists(app("Foo.app")));
    EXPECT_EQ(readText(std::filesystem::path(backup) / "Contents" / "MacOS" / "App"), "old");

    ASSERT_EQ(mutate(*service, request("promoteStaged", staging, app("Foo.app"))), ok);
    EXPECT_FALSE(std::filesystem::exists(staging));
    EXPECT_EQ(readText(applications / "Foo.app" / "Contents" / "MacOS" / "App"), "new");

    // A move onto an existing bundle fails and leaves both in place.
    makeBundle(staging, "second");
    // Status 1 means the request was accepted but the operation failed, unlike 78, which refuses
    // the request itself.
    EXPECT_EQ(mutate(*service, request("promoteStaged", staging, app("Foo.app"))), (MutationResult{1, "Application bundle mutation failed"}));
    EXPECT_EQ(readText(applications / "Foo.app" / "Contents" / "MacOS" / "App"), "new");
    EXPECT_EQ(readText(std::filesystem::path(staging) / "Contents" / "MacOS" / "App"), "second");
    // So does a move onto an empty folder.
    std::filesystem::create_directories(applications / "Empty.app");
    // A plain POSIX rename would replace an empty directory, so this case fails if the move does
    // not itself refuse an existing target.
    EXPECT_EQ(mutate(*service, request("promoteStaged", staging, app("Empty.app"))).status, 1);
    EXPECT_TRUE(std::filesystem::exists(staging));

    ASSERT_EQ(mutate(*service, request("removeStaging", staging, std::nullopt)), ok);
    EXPECT_FALSE(std::filesystem::exists(staging));
    ASSERT_EQ(mutate(*service, request("removeStaging", staging, std::nullopt)), ok);  // nothing there

    // The failed replacement goes; its backup stays. A link inside is removed, not followed.
    std::filesystem::create_directory_symlink(downloads, applications / "Foo.app" / "Contents" / "Downloads");
    // The backup has to exist: the same request naming an absent backup is refused with 78 in the
    // test above.
    ASSERT_EQ(mutate(*service, request("removeFailedTarget", app("Foo.app"), backup)), ok);
    EXPECT_FALSE(std::filesystem::exists(app("Foo.app")));
    EXPECT_TRUE(std::filesystem::is_directory(backup));
    EXPECT_TRUE(std::filesystem::is_directory(downloads / "New.app"));

    ASSERT_EQ(mutate(*service, request("restoreBackup", backup, app("Foo.app"))), ok);
    EXPECT_EQ(readText(applications / "Foo.app" / "Contents" / "MacOS" / "App"), "old");
    EXPECT_FALSE(std::filesystem::exists(backup));

    // A backup and a staged copy go aside under kept names, never onto one that is taken.
    const std::string kept = app(".Foo.tandrel-kept-0123abcd.app");
    // The restore moved the earlier backup away, so a new one is made here.
    makeBundle(backup, "kept");
    ASSERT_EQ(mutate(*service, request("keepAside", backup, kept)), ok);
    EXPECT_FALSE(std::filesystem::exists(backup));
    EXPECT_EQ(readText(std::filesystem::path(kept) / "Contents" / "MacOS" / "App"), "kept");
    makeBundle(staging, "staged");
    // The name is taken by the bundle kept just before. The staged copy must survive this failure,
    // because the next request moves the same copy to a free name.
    EXPECT_EQ(mutate(*service, request("keepAside", staging, kept)), (MutationResult{1, "Application bundle mutation failed"}));
    EXPECT_EQ(readText(std::filesystem::path(kept) / "Contents" / "MacOS" / "App"), "kept");
    ASSERT_EQ(mutate(*service, request("keepAside", staging, app(".Foo.tandrel-kept-89abcdef.app"))), ok);
    EXPECT_FALSE(std::filesystem::exists(staging));
    EXPECT_EQ(readText(applications / ".Foo.tandrel-kept-89abcdef.app" / "Contents" / "MacOS" / "App"), "staged");

    // A backup name without an identifier is accepted as well.
    const std::string plainBackup = app(".Foo.tandrel-last-known-good.app");
    makeBundle(plainBackup, "older");
    ASSERT_EQ(mutate(*service, request("removePriorBackup", plainBackup, app("Foo.app"))), ok);
    EXPECT_FALSE(std::filesystem::exists(plainBackup));
    EXPECT_TRUE(std::filesystem::is_directory(applications / "Foo.app"));
}

// The tool's failure shows in the status while the message stays the same: its own exit code (3),
// 127 when it cannot be found, and 124 when it runs past its time limit. Each block sets the
// tool's path before making its service.
TEST_F(WardkeepBundleMutationTest, ToolFailuresReportStagingFailed) {
    makeBundle(downloads / "New.app", "new");
    const std::string data = request("stage", (downloads / "New.app").string(), app(".tandrel-staging-A.app"));
    {
        writeDitto("exit 3\n");
        auto service = makeService();
        EXPECT_EQ(mutate(*service, data), (MutationResult{3, "Application staging failed"}));
    }
    {
        // This relies on the block above having pointed dittoPath at a script in the temporary
        // folder. Run without that block, it would delete the program's own ditto.
        std::filesystem::remove(dittoPath);
        auto service = makeService();
        EXPECT_EQ(mutate(*service, data), (MutationResult{127, "Application staging failed"}));
    }
    {
        FakeTool slow(dir.path() / "bin", "slow-ditto");
        // The tool would sleep for 600 real seconds, far beyond the 60 the test waits below, so a
        // reply in time can only come from the time limit on the manual clock.
        slow.otherwise(FakeResponse{.sleepSeconds = 600});
        dittoPath = slow.pathString();
        auto service = makeService();
        auto future = start(*service, data);
        // Both waits come before the clock is moved: the tool must be running and the service must
        // already be waiting on the clock, so that the 90 seconds count against this run.
        ASSERT_TRUE(slow.waitUntilSleeping(1));
        ASSERT_TRUE(clock.waitForSleepers(1));
        clock.advance(90);
        ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(future.get(), (MutationResult{124, "Application staging failed"}));
    }
}

}  // namespace
}  // namespace tandrel
