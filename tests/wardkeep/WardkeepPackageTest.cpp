/*
 * Drives installVerifiedPackage of the helper service from request to reply, against real files in
 * a temporary folder. A request names a path, a digest, a size and a team; the service checks
 * these, works on a copy of its own, runs pkgutil, then spctl, then the installer, and answers
 * through a callback that the tests turn into a future. The fixture owns the folders, the fake
 * tools, the manual clock and the threads, and a test swaps a tool by writing another one at the
 * same path. Time-outs run on the manual clock, while waits for a reply or a started process use
 * real time with a bound.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ThreadSet.h"
#include "Wardkeep.h"
#include "base/CanonicalJson.h"
#include "base/Clock.h"
#include "base/Crypto.h"
#include "install/VerifiedPackageInstaller.h"
#include "support/FakeTool.h"
#include "support/FileModes.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::FakeResponse;
using test::FakeTool;
using test::TempDir;

// The status starts at -1, which none of the expected replies carries, so a default Reply returned
// after a missed answer cannot pass for a real one. The defaulted comparison lets a test check all
// three fields at once.
struct Reply {
    std::int32_t status = -1;
    std::string standardOutput;
    std::string standardError;
    bool operator==(const Reply&) const = default;
};

// GoogleTest finds this operator by argument-dependent lookup and prints a readable reply when a
// comparison fails.
std::ostream& operator<<(std::ostream& out, const Reply& reply) {
    return out << reply.status << " \"" << reply.standardOutput << "\" \"" << reply.standardError << "\"";
}

// Ten characters long; the refused cases below cut it to nine or lower its first two letters.
constexpr const char* kTeam = "BJ4HAAB9B3";

// The leaf is pasted in as it stands, so it must bring its own indentation, its "1." and its
// closing newline. With notarized false just the notarization line is dropped and the rest stays
// well formed.
std::string signatureOutput(const std::string& leaf, bool notarized = true) {
    return std::string("Package \"Zoom.pkg\":\n"
                       "   Status: signed by a developer certificate issued by Apple for distribution\n") +
           (notarized ? "   Notarization: trusted by the Apple notary service\n" : "") +
           "   Signed with a trusted timestamp on: 2026-01-01 00:00:00 +0000\n"
           "   Certificate Chain:\n" + leaf +
           "       Expires: 2031-01-01 00:00:00 +0000\n"
           "    2. Developer ID Certification Authority\n"
           "    3. Apple Root CA\n";
}

// One service whose per-user temporary folders lie in a temporary folder; the three package
// tools are fakes, the installer a script that keeps the bytes it was given.
class WardkeepPackageTest : public ::testing::Test {
protected:
    // The private folder comes into being as a parent of the download folder, with whatever mode
    // the umask gives, so its mode is set to 0700 afterwards. Without that the service could
    // refuse requests that ought to pass.
    WardkeepPackageTest() {
        std::filesystem::create_directories(userTemporary);
        std::filesystem::permissions(privateFolder, std::filesystem::perms(0700));
        std::filesystem::create_directories(dir.path() / "tmp");
        std::filesystem::create_directories(dir.path() / "home");
        std::ofstream(package) << content;
        // These two defaults let a good request through: the team ends the first certificate line,
        // and the assessment arrives on standard error, not on standard output.
        pkgutil.otherwise(FakeResponse{.standardOutput = signatureOutput("    1. Developer ID Installer: Zoom Video (" + std::string(kTeam) + ")\n")});
        spctl.otherwise(FakeResponse{.standardError = "Zoom.pkg: accepted\nsource=Notarized Developer ID\n"});
        // The installer is called as "-pkg <path> -target /", so $2 is the package path. The
        // script copies those bytes to "installed" beside itself, echoes its arguments and writes
        // "done" to standard error, which gives the tests three things to compare.
        writeInstaller("cat \"$2\" > \"$(dirname \"$0\")/installed\"; echo \"$@\"; echo done >&2\n");
    }

    // Opening the stream truncates, so a later call replaces the script of an earlier one. The
    // stream is a temporary that closes at the end of its statement, so the script is complete
    // before it is made executable.
    void writeInstaller(const std::string& body) {
        std::ofstream(installerPath) << "#!/bin/sh\n" << body;
        std::filesystem::permissions(installerPath, std::filesystem::perms(0755));
    }

    // The %u stands where the fixture's own path has the effective user id. The closing slash is
    // added by hand because joining paths leaves none at the end. Tools are passed as paths, so a
    // fake written later at the same path is the one that runs.
    std::shared_ptr<Wardkeep> makeService() {
        WardkeepSystemLayout layout;
        layout.packageFolders = {(dir.path() / "run" / "user" / "%u" / "tandrel").string() + "/"};
        layout.temporaryDirectory = (dir.path() / "tmp").string();
        layout.sudoersDirectory = (dir.path() / "sudoers.d").string();
        layout.pkgutilPath = pkgutil.pathString();
        layout.spctlPath = spctl.pathString();
        layout.installerPath = installerPath.string();
        return Wardkeep::create(layout, clock, threads);
    }

    // Returns without waiting, so a test can act while the request is under way. The callback
    // shares ownership of the promise and the counter because it may run after this method has
    // returned. The counter turns a second reply into a test failure, where a second set_value
    // would throw inside the service.
    std::future<Reply> start(Wardkeep& service, const std::string& path, const std::string& sha, std::int64_t size,
                             const std::string& team) {
        auto promise = std::make_shared<std::promise<Reply>>();
        auto calls = std::make_shared<std::atomic<int>>(0);
        service.installVerifiedPackage(path, sha, size, team, [promise, calls](std::int32_t status, std::string out, std::string err) {
            if (calls->fetch_add(1) == 0) promise->set_value(Reply{status, std::move(out), std::move(err)});
            else ADD_FAILURE() << "a second reply";
        });
        return promise->get_future();
    }

    // The wait is bounded at 60 seconds of real time, so a lost reply fails the test and does not
    // hang it.
    Reply install(Wardkeep& service, const std::string& path, const std::string& sha, std::int64_t size, const std::string& team) {
        auto future = start(service, path, sha, size, team);
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "no reply";
            return {};
        }
        return future.get();
    }

    // Members are initialised in the order they are declared, and the paths and tools below are
    // built from this folder, so it has to stay first.
    TempDir dir;
    // The program's private temporary folder ($XDG_RUNTIME_DIR/tandrel) and its download folder.
    std::filesystem::path privateFolder = dir.path() / "run" / "user" / std::to_string(::geteuid()) / "tandrel";
    std::filesystem::path userTemporary = privateFolder / "Tandrel" / "Artifacts";
    std::filesystem::path package = userTemporary / "Zoom.pkg";
    std::string content = "xar! the package bytes";
    // Digest and size are both taken from the content, which must be declared before them. The
    // text is 22 bytes long, so the "size off by one" case asks for 23.
    std::string sha = hexDigest(sha256(content));
    std::int64_t size = static_cast<std::int64_t>(content.size());
    // The comma operator creates the bin folder first and then yields the path. The two fake tools
    // declared next are placed in that folder before the constructor's body runs.
    std::filesystem::path installerPath = (std::filesystem::create_directories(dir.path() / "bin"), dir.path() / "bin" / "installer");
    FakeTool pkgutil{dir.path() / "bin", "pkgutil"};
    FakeTool spctl{dir.path() / "bin", "spctl"};
    // Declared before the threads so that it is destroyed after them: work still waiting on the
    // clock must have ended before the clock goes.
    ManualClock clock;
    ThreadSet threads;
};

// Apart from the field its name points at, a case repeats the good request, so a refusal can be
// traced to one check. The copy in "home" has the right bytes, digest and size, which leaves its
// location as the reason to refuse it.
TEST_F(WardkeepPackageTest, ARequestThatDoesNotMatchThePackageIsRefusedBeforeAnyToolRuns) {
    std::ofstream(dir.path() / "home" / "Zoom.pkg") << content;
    std::filesystem::create_symlink(dir.path() / "home" / "Zoom.pkg", userTemporary / "Outside.pkg");
    std::filesystem::create_directories(userTemporary / "Folder.pkg");
    std::string upper = sha;
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF, and plain char may be signed.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string name;
        std::string path;
        std::string sha;
        std::int64_t size;
        std::string team;
    };
    const std::string path = package.string();
    const std::vector<Case> cases{
        {"upper-case digest", path, upper, size, kTeam},
        {"another digest", path, hexDigest(sha256("other")), size, kTeam},
        {"short digest", path, sha.substr(1), size, kTeam},
        {"size 0", path, sha, 0, kTeam},
        {"size off by one", path, sha, size + 1, kTeam},
        {"team of nine", path, sha, size, "BJ4HAAB9B"},
        {"team in lower case", path, sha, size, "bj4HAAB9B3"},
        {"outside the per-user temporary folders", (dir.path() / "home" / "Zoom.pkg").string(), sha, size, kTeam},
        {"a link out of them", (userTemporary / "Outside.pkg").string(), sha, size, kTeam},
        {"a way out through ..", (userTemporary / ".." / ".." / ".." / ".." / "home" / "Zoom.pkg").string(), sha, size, kTeam},
        {"relative", "run/user/" + std::to_string(::geteuid()) + "/tandrel/Tandrel/Artifacts/Zoom.pkg", sha, size, kTeam},
        {"a folder", (userTemporary / "Folder.pkg").string(), sha, size, kTeam},
        {"missing", (userTemporary / "Absent.pkg").string(), sha, size, kTeam},
    };
    auto service = makeService();
    // The client's folders (the helper's own scratch folder aside).
    auto digest = [&] { return test::treeDigest(dir.path() / "run") + test::treeDigest(dir.path() / "home"); };
    // Taken after the service exists and after the links and folders above were made, so a
    // difference at the end can only come from the requests.
    const std::string before = digest();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The text is the same whichever check refused, so the caller is not told which part of
        // its request was wrong.
        EXPECT_EQ(install(*service, c.path, c.sha, c.size, c.team), (Reply{77, "", "Verified package request was rejected"}));
        // Looked at after each reply: a scratch copy made for a check has to be gone by the time
        // the refusal arrives.
        EXPECT_TRUE(test::folderEntries(dir.path() / "tmp").empty());
    }
    EXPECT_EQ(digest(), before);
    EXPECT_TRUE(pkgutil.invocations().empty());
    EXPECT_TRUE(spctl.invocations().empty());
}

// The private folder counts only while nobody else may enter it and it belongs to the requester;
// a link standing in for it counts as the folder it names.
TEST_F(WardkeepPackageTest, ThePrivateFolderMustBeTheRequestersAndClosedToOthers) {
    auto service = makeService();
    const Reply rejected{77, "", "Verified package request was rejected"};
    // 0750 opens the folder to its group. The 0701 below grants others nothing but the right to
    // pass through, and that single bit is enough for a refusal.
    std::filesystem::permissions(privateFolder, std::filesystem::perms(0750));
    EXPECT_EQ(install(*service, package.string(), sha, size, kTeam), rejected);
    std::filesystem::permissions(privateFolder, std::filesystem::perms(0701));
    EXPECT_EQ(install(*service, package.string(), sha, size, kTeam), rejected);
    // Only root may give a folder away, so the ownership half is skipped for an ordinary user. The
    // mode goes back to 0700 first, which leaves the foreign owner as the one thing wrong.
    if (::geteuid() == 0) {
        std::filesystem::permissions(privateFolder, std::filesystem::perms(0700));
        ASSERT_EQ(::chown(privateFolder.c_str(), 65534, 65534), 0);
        EXPECT_EQ(install(*service, package.string(), sha, size, kTeam), rejected);
        // The folder is handed back to root, the requester in this branch, because the accepted
        // installs further down need it.
        ASSERT_EQ(::chown(privateFolder.c_str(), 0, 0), 0);
    }
    // Must stand before the two installs below, since those do run the tool.
    EXPECT_TRUE(pkgutil.invocations().empty());
    // The folder reached through a link to a private folder elsewhere is that folder.
    std::filesystem::permissions(privateFolder, std::filesystem::perms(0700));
    const auto elsewhere = dir.path() / "elsewhere";
    // After the rename and the link the same folder has two names. The service was created earlier
    // with the old place in its layout, yet a request through the link and one by the real path
    // both succeed.
    std::filesystem::rename(privateFolder, elsewhere);
    std::filesystem::create_symlink(elsewhere, privateFolder);
    EXPECT_EQ(install(*service, package.string(), sha, size, kTeam).status, 0);
    EXPECT_EQ(install(*service, (elsewhere / "Tandrel" / "Artifacts" / "Zoom.pkg").string(), sha, size, kTeam).status, 0);
}

TEST_F(WardkeepPackageTest, TheSignatureAndTheAssessmentMustHoldBeforeTheInstallerRuns) {
    const std::string other = "    1. Developer ID Installer: Someone Else (OTHERTEAM1)\n";
    struct Case {
        std::string name;
        FakeResponse signature;
        FakeResponse assessment;
        std::string refusal;
    };
    const FakeResponse assessed{.standardError = "source=Notarized Developer ID\n"};
    // The first five cases spoil the signature and the last two the assessment. The team has to
    // close the certificate line numbered 1: naming it in an entry 2, or with " x" behind it, is
    // not enough. Good output does not help either when the tool exits with 1 or 3.
    const std::vector<Case> cases{
        {"another team", FakeResponse{.standardOutput = signatureOutput(other)}, assessed,
         "Package signature or publisher revalidation failed"},
        {"the team only in entry 2",
         FakeResponse{.standardOutput = signatureOutput(other) + "    2. Developer ID Installer: Zoom (" + kTeam + ")\n"}, assessed,
         "Package signature or publisher revalidation failed"},
        {"the team followed by more text",
         FakeResponse{.standardOutput = signatureOutput("    1. Developer ID Installer: Zoom (" + std::string(kTeam) + ") x\n")},
         assessed, "Package signature or publisher revalidation failed"},
        {"no notarization line",
         FakeResponse{.standardOutput = signatureOutput("    1. Developer ID Installer: Zoom (" + std::string(kTeam) + ")\n", false)},
         assessed, "Package signature or publisher revalidation failed"},
        {"the check failed",
         FakeResponse{.standardOutput = signatureOutput("    1. Developer ID Installer: Zoom (" + std::string(kTeam) + ")\n"), .exitCode = 1},
         assessed, "Package signature or publisher revalidation failed"},
        {"not notarized", FakeResponse{.standardOutput = signatureOutput("    1. Developer ID Installer: Zoom (" + std::string(kTeam) + ")\n")},
         FakeResponse{.standardError = "source=Developer ID\n"}, "Apple installer security assessment failed"},
        {"assessment failed", FakeResponse{.standardOutput = signatureOutput("    1. Developer ID Installer: Zoom (" + std::string(kTeam) + ")\n")},
         FakeResponse{.standardError = "source=Notarized Developer ID\n", .exitCode = 3}, "Apple installer security assessment failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Same folder and same name as the fixture's fake, so this one takes over the path that
        // makeService puts into the layout.
        FakeTool signature(dir.path() / "bin", "pkgutil");
        signature.otherwise(c.signature);
        FakeTool assessment(dir.path() / "bin", "spctl");
        assessment.otherwise(c.assessment);
        auto service = makeService();
        EXPECT_EQ(install(*service, package.string(), sha, size, kTeam), (Reply{77, "", c.refusal}));
        // The default installer script leaves this file behind, so its absence shows the installer
        // was not run.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "bin" / "installed"));
        EXPECT_TRUE(test::folderEntries(dir.path() / "tmp").empty());
    }
}

// The signature check, the assessment and the installer share the one deadline the client waits
// for: what the checks used is not given to the installer again.
TEST_F(WardkeepPackageTest, TheChecksAndTheInstallerShareOneDeadline) {
    FakeTool signature(dir.path() / "bin", "pkgutil");
    signature.otherwise(FakeResponse{.standardOutput = signatureOutput("    1. Developer ID Installer: Zoom (" + std::string(kTeam) + ")\n"),
                                     .holdUntilReleased = true});
    FakeTool assessment(dir.path() / "bin", "spctl");
    assessment.otherwise(FakeResponse{.standardError = "source=Notarized Developer ID\n", .holdUntilReleased = true});
    const auto started = dir.path() / "bin" / "installer-started";
    // The script sleeps 600 real seconds, far longer than the test waits, so it has to be ended by
    // the advance of the manual clock. The marker file tells the test that it has started.
    writeInstaller("echo working >&2; : > \"$(dirname \"$0\")/installer-started\"; sleep 600\n");
    auto service = makeService();
    auto future = start(*service, package.string(), sha, size, kTeam);
    // Each check is caught while it runs, charged 80 seconds and let go, so 160 are used up before
    // the installer starts. Waiting for the sleeper before advancing makes sure the time counts
    // against a wait already in progress.
    for (const FakeTool* step : {&signature, &assessment}) {
        ASSERT_TRUE(step->waitUntilSleeping(1));
        ASSERT_TRUE(clock.waitForSleepers(1));
        clock.advance(80);
        step->release();
    }
    // The installer is a plain script without the fakes' signals, so its marker file is polled:
    // 6000 tries of 10 ms, about 60 seconds.
    for (int i = 0; i < 6000 && !std::filesystem::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(started));
    ASSERT_TRUE(clock.waitForSleepers(1));
    // The message below names 740 seconds, so 740 - 160 = 580 are left. An installer given a fresh
    // limit would still be running after this step and no reply would come.
    clock.advance(kWardkeepPackageInstallSeconds - 160);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const Reply reply = future.get();
    EXPECT_EQ(reply.status, 124);
    // The tool's shell may report its child, which the helper ends first, before its own end.
    EXPECT_EQ(test::withoutShellJobNotices(reply.standardError), "working\n\nProcess timed out after 740s and was killed");
    EXPECT_TRUE(test::folderEntries(dir.path() / "tmp").empty());
    // The helper's limit has to stay below the client's, or the client could give up before the
    // helper's own time-out reply reaches it.
    EXPECT_LT(kWardkeepPackageInstallSeconds, SemanticPrivilegedPackageInstaller::kTimeoutSeconds);
}

TEST_F(WardkeepPackageTest, AVerifiedPackageIsInstalledFromTheBytesThatWereChecked) {
    FakeTool held(dir.path() / "bin", "pkgutil");
    held.otherwise(FakeResponse{.standardOutput = signatureOutput("    1. Developer ID Installer: Zoom Video (" + std::string(kTeam) + ")\n"),
                                .holdUntilReleased = true});
    // Reached through a link that stays inside the per-user temporary folders.
    std::filesystem::create_symlink(package, userTemporary / "Link.pkg");
    auto service = makeService();
    auto future = start(*service, (userTemporary / "Link.pkg").string(), sha, size, kTeam);
    // Once the signature tool is running the request's bytes have been hashed and copied, which
    // makes this the moment to swap the client's file.
    ASSERT_TRUE(held.waitUntilSleeping(1));
    // The client's file is swapped once it was hashed: the checked copy is what is installed.
    std::ofstream(package, std::ios::trunc) << "evil bytes";
    held.release();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const Reply reply = future.get();
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.standardError, "done\n");
    // The installer script copied what it found at the path it was given: the original content and
    // not the swapped bytes.
    EXPECT_EQ(test::readFile(dir.path() / "bin" / "installed"), content);

    const auto checked = held.invocations().front().arguments;
    // An assertion that stops the test, because the two elements are indexed right after it.
    ASSERT_EQ(checked.size(), 2u);
    EXPECT_EQ(checked[0], "--check-signature");
    EXPECT_TRUE(checked[1].starts_with((dir.path() / "tmp" / "tandrel_verified_package_").string())) << checked[1];
    // The request named Link.pkg, but the copy is called Zoom.pkg, so the link was resolved before
    // the copy got its name.
    EXPECT_TRUE(checked[1].ends_with("/Zoom.pkg"));
    EXPECT_EQ(spctl.invocations().front().arguments,
              (std::vector<std::string>{"--assess", "--type", "install", "--verbose=4", checked[1]}));
    // The script echoed its arguments, which shows that the installer got the very path that
    // pkgutil and spctl had checked.
    EXPECT_EQ(reply.standardOutput, "-pkg " + checked[1] + " -target /\n");
    // The whole environment is compared, so a variable passed on from the helper's own process
    // would fail here.
    EXPECT_EQ(spctl.invocations().front().environment,
              (std::map<std::string, std::string>{{"LANG", "C"}, {"LC_ALL", "C"}, {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}}));
    EXPECT_TRUE(test::folderEntries(dir.path() / "tmp").empty());
    EXPECT_TRUE(std::filesystem::exists(package));  // the client's file stays where it was

    // A failing installer replies its own status and output, not 77.
    std::ofstream(package, std::ios::trunc) << content;
    writeInstaller("echo partial; echo broken >&2; exit 5\n");
    EXPECT_EQ(install(*service, package.string(), sha, size, kTeam), (Reply{5, "partial\n", "broken\n"}));
    std::filesystem::remove(installerPath);
    // With the script gone the checks still pass and the start itself fails, which is reported as
    // 127 with a reason and still leaves no scratch folder.
    const Reply missing = install(*service, package.string(), sha, size, kTeam);
    EXPECT_EQ(missing.status, 127);
    EXPECT_TRUE(missing.standardError.starts_with("Failed to start tool: ")) << missing.standardError;
    EXPECT_TRUE(test::folderEntries(dir.path() / "tmp").empty());
}

}  // namespace
}  // namespace tandrel
