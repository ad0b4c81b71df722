// The real relauncher as a program: its exit status is its whole answer.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <cctype>
#include <cstdlib>

#include <gtest/gtest.h>

#include "Hopover.h"
#include "support/TempDir.h"
#include "support/TestCodeSigner.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders, so callers can name a deep path directly, and replaces
// whatever the file held before. The stream is a temporary that closes at the end of the
// statement, so the bytes are written out before the next step copies, signs or runs anything.
void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs the program with the argument vector (entry 0 included), its output into `output`;
// returns the exit status, or -1 when it did not exit normally.
int run(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& output) {
    const pid_t child = ::fork();
    if (child == 0) {
        // Append mode lets all runs of one test share a single output file, so one check at the
        // end of the test covers every run before it.
        const int file = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // 120 here and 121 after a failed execv are statuses that no test expects, so a broken
        // setup is not mistaken for 0, 64 or 67. _exit leaves the child without running the exit
        // handlers and stream buffers it inherited from the test program.
        if (file < 0) ::_exit(120);
        ::dup2(file, 1);
        ::dup2(file, 2);
        // The pointers borrow the strings in `arguments`, which live until execv replaces the
        // process image; execv does not write through them, so the const_cast changes nothing. The
        // list has to end with a null pointer.
        std::vector<char*> argv;
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(121);
    }
    int status = 0;
    // The failed fork is tested first because waitpid with -1 would wait for whichever child came
    // along.
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    // A child killed by a signal has no exit status, so a crash becomes -1 and cannot match an
    // expected answer.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An application bundle "<folder>/<name>" signed with the identifier and team, its relauncher
// (the real one, copied from the build) in Contents/Library/LaunchServices and the test root
// among its shipped anchors, the way a release carries the production roots.
fs::path signedApplication(const fs::path& folder, const std::string& name, const test::TestCodeSigningAuthority& authority,
                           const std::string& identifier, const std::string& team) {
    const fs::path bundle = folder / name;
    // The plist names com.tandrel.pro whatever `identifier` is. A bundle made with another
    // identifier therefore differs from a good one only in its signature, not in its plist.
    write(bundle / "Contents" / "Info.plist",
          R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>CFBundleExecutable</key>)"
          R"(<string>Tandrel</string><key>CFBundleIdentifier</key><string>com.tandrel.pro</string>)"
          R"(<key>CFBundleShortVersionString</key><string>1.1.0</string><key>CFBundleVersion</key><string>101</string>)"
          R"(</dict></plist>)");
    write(bundle / "Contents" / "MacOS" / "Tandrel", "#!/bin/sh\nexit 0\n");
    fs::permissions(bundle / "Contents" / "MacOS" / "Tandrel", fs::perms(0755));
    write(bundle / "Contents" / "Resources" / "a.txt", "sealed resource");
    fs::create_directories(bundle / "Contents" / "Resources" / "CodeSigning" / "AppleRoots");
    // copy_file neither creates folders nor overwrites by default, so the folder is made first and
    // each bundle needs a destination that does not exist yet.
    fs::copy_file(authority.rootFile(), bundle / "Contents" / "Resources" / "CodeSigning" / "AppleRoots" / "root.pem");
    fs::create_directories(bundle / "Contents" / "Library" / "LaunchServices");
    fs::copy_file(HOPOVER_PROGRAM, bundle / "Contents" / "Library" / "LaunchServices" / "com.tandrel.pro.Hopover");
    test::TestCodeSignerOptions options;
    options.identifier = identifier;
    options.teamIdentifier = team;
    // The certificate is issued for the same team that the options name, so the two agree even in
    // the bundle made for another team.
    options.identity = authority.issue(team);
    // Signing comes last so that the files written above are in place when the bundle is sealed; a
    // later change to one of them is what the tampered case relies on.
    test::signTestBundle(bundle, options);
    return bundle;
}

// Members are built in declaration order and each needs the ones above it: the authority keeps its
// files in `dir`, `installed` is signed by that authority, and `relauncher` is a path inside
// `installed`. `dir` is declared first, so it is also destroyed last.
class HopoverProgram : public ::testing::Test {
protected:
    test::TempDir dir;
    test::TestCodeSigningAuthority authority{dir / "anchor"};
    // The installed v1, whose relauncher the tests run.
    fs::path installed = signedApplication(dir.path(), "Tandrel.app", authority, "com.tandrel.pro", "K9TQMV3XRB");
    // Has to name the same file that signedApplication copies the program to.
    fs::path relauncher = installed / "Contents" / "Library" / "LaunchServices" / "com.tandrel.pro.Hopover";
    fs::path output = dir / "output.txt";

    // Puts the program's own path in as entry 0, so a case lists only the real arguments and an
    // empty list still starts the program with one entry.
    int hopover(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), relauncher.string());
        return run(relauncher, arguments, output);
    }
};

TEST_F(HopoverProgram, VerificationModeAnswersWithItsExitStatusAlone) {
    const fs::path staged = dir / "staging";
    const fs::path v2 = signedApplication(staged, "Tandrel.app", authority, "com.tandrel.pro", "K9TQMV3XRB");
    // Signed like the good release and damaged only afterwards, so the changed byte is its one
    // difference.
    const fs::path tampered = signedApplication(dir / "tampered", "Tandrel.app", authority, "com.tandrel.pro", "K9TQMV3XRB");
    {
        // Opening for both reading and writing keeps the existing content. Writing at offset 3
        // turns "sealed resource" into "seaXed resource" with the length unchanged, and the
        // enclosing block closes the file before the relauncher reads it.
        std::fstream file(tampered / "Contents" / "Resources" / "a.txt", std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(3);
        file.put('X');
    }
    const fs::path relauncherSigned =
        signedApplication(dir / "other-id", "Tandrel.app", authority, "com.tandrel.pro.Hopover", "K9TQMV3XRB");
    const fs::path otherTeam = signedApplication(dir / "other-team", "Tandrel.app", authority, "com.tandrel.pro", "A1B2C3D4E5");
    // This bundle carries the stranger's root in its own AppleRoots folder, with the usual
    // identifier and team. The expected 67 shows that a root shipped inside the examined bundle
    // does not vouch for it.
    test::TestCodeSigningAuthority stranger(dir / "stranger", "Some Other Root");
    const fs::path otherAnchor = signedApplication(dir / "other-anchor", "Tandrel.app", stranger, "com.tandrel.pro", "K9TQMV3XRB");
    // The empty plist is there to create the folders above the copy's target. It is then in the
    // way, which is why the copy needs overwrite_existing. After that only the _CodeSignature
    // folder is taken out.
    write(dir / "unsigned" / "Tandrel.app" / "Contents" / "Info.plist", "");
    fs::copy(v2, dir / "unsigned" / "Tandrel.app", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::remove_all(dir / "unsigned" / "Tandrel.app" / "Contents" / "_CodeSignature");

    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        int expected;
    };
    // 64 stands for a command line of the wrong shape and 67 for a bundle that is not accepted. A
    // relative or empty path gives 67, because the option and the argument count are right and
    // only the path fails.
    const std::vector<Case> cases{
        {"the staged release", {"--verify-application", v2.string()}, 0},
        {"the installed release", {"--verify-application", installed.string() + "/"}, 0},
        {"one byte of a resource changed after signing", {"--verify-application", tampered.string()}, 67},
        {"signed as the relauncher", {"--verify-application", relauncherSigned.string()}, 67},
        {"another team", {"--verify-application", otherTeam.string()}, 67},
        {"another anchor", {"--verify-application", otherAnchor.string()}, 67},
        {"unsigned", {"--verify-application", (dir / "unsigned" / "Tandrel.app").string()}, 67},
        {"nothing there", {"--verify-application", (dir / "absent.app").string()}, 67},
        {"a relative path", {"--verify-application", "relative/x"}, 67},
        {"an empty path", {"--verify-application", ""}, 67},
        {"another option", {"--verify-applications", v2.string()}, 64},
        {"the option in another case", {"--Verify-Application", v2.string()}, 64},
        {"no arguments", {}, 64},
        {"the option alone", {"--verify-application"}, 64},
        {"three arguments", {"--verify-application", v2.string(), "x"}, 64},
        {"eight arguments", {"4242", "/a", "/b", "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                             "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "2.1.0", "1042", "extra"}, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hopover(c.arguments), c.expected);
    }
    EXPECT_EQ(test::readFile(output), "") << "the relauncher prints nothing";
    EXPECT_TRUE(fs::exists(tampered / "Contents" / "Resources" / "a.txt")) << "verification changes nothing on disk";
}

TEST_F(HopoverProgram, RelaunchArgumentsThatFailTheirFormatEndWith64BeforeAnythingElse) {
    // The plus sign, the upper-case identifier and the pre-release version are part of the
    // baseline, so the final check also shows that these spellings pass.
    const std::vector<std::string> valid{"+512", installed.string(), (dir / "backup.app").string(),
                                         "6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                                         "2.1.0-beta.2", "1042"};
    struct Case {
        std::size_t index;
        std::string value;
    };
    // `index` counts from the process identifier, not from the program path that hopover() adds.
    // 2147483648 is one more than a signed 32-bit integer can hold, "2.1.0-" has nothing after its
    // hyphen, and "0123" has a leading zero.
    for (const Case& c : std::vector<Case>{{0, "1"}, {0, "2147483648"}, {3, "x"}, {5, "2.1.0-"}, {6, "0123"}}) {
        // A fresh copy for each case keeps exactly one argument wrong at a time.
        std::vector<std::string> arguments = valid;
        arguments[c.index] = c.value;
        SCOPED_TRACE(c.value);
        EXPECT_EQ(hopover(arguments), 64);
    }
    // A well-formed command line gets past the argument check (the parent is not ours to hand over).
    EXPECT_NE(hopover(valid), 64);
    EXPECT_EQ(test::readFile(output), "");
}

// The relauncher finds the launch receipt in the data folder whatever the session's temporary
// folder is: one the program could not use (a link here) and replaced is neither needed nor made.
TEST(HopoverReceiptPath, TheReceiptIsNamedInTheDataFolderWhateverTheTemporaryFolderIs) {
    test::TempDir dir;
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "run");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "run/tandrel");
    // Sets or, for nullopt, unsets an environment variable for the life of the object, then
    // restores it, so later tests in the same process see their usual environment. The old value
    // is copied because the pointer from getenv may not survive setenv.
    struct Variable {
        const char* name;
        std::optional<std::string> saved;
        explicit Variable(const char* n, const std::optional<std::string>& value) : name(n) {
            if (const char* was = std::getenv(n)) saved = was;
            if (value) ::setenv(n, value->c_str(), 1); else ::unsetenv(n);
        }
        ~Variable() {
            if (saved) ::setenv(name, saved->c_str(), 1); else ::unsetenv(name);
        }
    };
    const Variable home("HOME", (dir / "home").string());
    // With XDG_DATA_HOME unset, the data folder falls back to .local/share below HOME, which is
    // the path expected below.
    const Variable data("XDG_DATA_HOME", std::nullopt);
    const Variable runtime("XDG_RUNTIME_DIR", (dir / "run").string());
    const Uuid transaction = Uuid::random();
    const auto receipt = Hopover::receiptURL(transaction);
    ASSERT_TRUE(receipt.has_value());
    std::string name = transaction.text();
    // tolower is undefined for negative values, hence the cast to unsigned char first. The receipt
    // is named by the lower-case form of the identifier.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(*receipt, dir / "home/.local/share/Tandrel/SelfUpdate" / (name + ".json"));
    // An entry here would mean that something had been created through the link in the runtime
    // folder.
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

}  // namespace
}  // namespace tandrel
