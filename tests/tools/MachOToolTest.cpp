// machotool answers the lipo, file and otool questions the way Debian's tools do, as far as
// the readers of those answers can tell.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/Subprocess.h"
#include "model/BinarySlices.h"
#include "support/BundleBuilder.h"
#include "support/MachOFixtures.h"
#include "support/TempDir.h"
#include "trust/ArtifactCompatibilityInspector.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// Runs the Mach-O tool as a child process and checks its answers, first against fixed text and
// then against llvm-lipo-14, file and llvm-otool-14. The first test feeds it Mach-O bytes made in
// memory and pins exact output and exit codes. The second builds real executables and compares
// what BinarySlices and ArtifactCompatibilityInspector parse from both sides, so the wording may
// differ as long as the parsed answer agrees. Both go through run(), which reports a failed launch
// as exit code -1 with empty output.
struct ToolRun {
    int exitCode = -1;
    std::string output;
};

// LC_ALL=C keeps a translated message from upsetting the text comparisons. A launch that fails, or
// a process that ends without an exit code, yields the default ToolRun, whose -1 matches no fixed
// exit code expected here. Standard error is not passed on, so an empty output still allows for an
// error message.
ToolRun run(const std::string& tool, std::vector<std::string> arguments) {
    SubprocessRequest request;
    request.executable = tool;
    request.arguments = std::move(arguments);
    request.environment = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
    request.timeout = std::chrono::seconds(60);
    auto result = runSubprocess(request);
    if (!result || !result->exitCode) return {};
    return {*result->exitCode, result->standardOutput};
}

// The path is looked up on the first call and kept for the whole run, so the returned reference
// stays valid.
const std::string& machoTool() {
    static const std::string path = defaultMachOToolPath();
    return path;
}

TEST(MachOTool, AnswersInTheLinesTheReadersExpect) {
    test::TempDir dir;
    const auto thin = dir.write("thin", test::makeMachO({"arm64"}));
    // With arm64e as the second slice, the answers must tell it from plain arm64 and list the
    // slices in the order given here.
    const auto fat = dir.write("fat", test::makeMachO({"x86_64", "arm64e"}));

    EXPECT_EQ(run(machoTool(), {"-info", thin.string()}).output,
              "Non-fat file: " + thin.string() + " is architecture: arm64\n");
    EXPECT_EQ(run(machoTool(), {"-info", fat.string()}).output,
              "Architectures in the fat file: " + fat.string() + " are: x86_64 arm64e\n");
    EXPECT_EQ(run(machoTool(), {"-b", thin.string()}).output, "Mach-O 64-bit arm64 executable\n");
    EXPECT_EQ(run(machoTool(), {"-b", fat.string()}).output,
              "Mach-O universal binary with 2 architectures: [x86_64:Mach-O 64-bit x86_64 executable] "
              "[arm64e:Mach-O 64-bit arm64e executable]\n");

    // Not Mach-O: lipo and otool fail, file says "data"; a missing slice or file, or a wrong
    // command line, fails.
    const auto text = dir.write("text", "#!/bin/sh\necho hi\n");
    struct Case { std::vector<std::string> arguments; int exitCode; const char* output; };
    // Exit code 1 means the file could not be answered for, and 2 that the command line was not
    // accepted, such as -info without a path or combined with -arch.
    const Case cases[] = {
        {{"-info", text.string()}, 1, ""},
        {{"-b", text.string()}, 0, "data\n"},
        {{"-l", text.string()}, 1, ""},
        {{"-arch", "x86_64", "-l", thin.string()}, 1, ""},
        {{"-info", (dir.path() / "missing").string()}, 1, ""},
        {{"-b", (dir.path() / "missing").string()}, 1, ""},
        {{"-info"}, 2, ""},
        {{"-arch", "arm64", "-info", thin.string()}, 2, ""},
    };
    for (const auto& c : cases) {
        const auto answer = run(machoTool(), c.arguments);
        EXPECT_EQ(answer.exitCode, c.exitCode) << c.arguments.front() << " " << c.arguments.back();
        EXPECT_EQ(answer.output, c.output) << c.arguments.front() << " " << c.arguments.back();
    }
}

// Real linked executables (thin, fat, build-version and version-min deployment targets): what
// the slice detection and the compatibility check read from our answers equals what they read
// from llvm-lipo-14, file and llvm-otool-14.
TEST(MachOTool, ReadsAsDebiansToolsOnRealExecutables) {
    if (!test::machOToolsAvailable()) GTEST_SKIP() << "clang-14, ld64.lld-14 or llvm-lipo-14 missing";
    const std::string lipo = "/usr/bin/llvm-lipo-14";
    const std::string file = "/usr/bin/file";
    const std::string otool = "/usr/bin/llvm-otool-14";
    if (!fs::exists(file) || !fs::exists(otool)) GTEST_SKIP() << "file or llvm-otool-14 missing";

    test::TempDir dir;
    const auto arm = dir.path() / "arm";
    const auto intel = dir.path() / "intel";
    const auto old = dir.path() / "old";
    const auto fat = dir.path() / "fat";
    test::compileMachOFixture(arm, {.architecture = "arm64", .minimumOS = "13.0"});
    test::compileMachOFixture(intel, {.architecture = "x86_64", .minimumOS = "12.6.1"});
    // Linkers write the build-version command from macOS 10.14 on, so 10.13 is the target that
    // brings in the older version-min command.
    test::compileMachOFixture(old, {.architecture = "x86_64", .minimumOS = "10.13"});
    test::makeFatFixture(fat, {arm, intel});

    for (const auto& path : {arm, intel, old, fat}) {
        const std::string name = path.filename().string();
        const auto ours = run(machoTool(), {"-info", path.string()});
        const auto theirs = run(lipo, {"-info", path.string()});
        EXPECT_EQ(ours.exitCode, theirs.exitCode) << name;
        EXPECT_EQ(BinarySlices::parseLipoOutput(ours.output), BinarySlices::parseLipoOutput(theirs.output)) << name;
        // Two failed runs would also compare equal above, so our answer must differ from an empty
        // result.
        EXPECT_NE(BinarySlices::parseLipoOutput(ours.output), BinarySlices{}) << name;
        EXPECT_EQ(BinarySlices::parseFileOutput(run(machoTool(), {"-b", path.string()}).output),
                  BinarySlices::parseFileOutput(run(file, {"-b", path.string()}).output))
            << name;
        const BinarySlices slices = BinarySlices::parseLipoOutput(ours.output);
        for (const std::string architecture : {"arm64", "x86_64"}) {
            const auto ourCommands = run(machoTool(), {"-arch", architecture, "-l", path.string()});
            // llvm-otool-14 lists a thin file whatever -arch names; ours, like the platform's
            // otool, lists only a slice of that architecture.
            const bool present = architecture == "arm64" ? slices.arm64 : slices.x86_64;
            // Of the eight pairs of file and architecture, three end here: arm has no x86_64
            // slice, and intel and old have no arm64 slice. The other five are compared with
            // llvm-otool-14.
            if (!present) {
                EXPECT_EQ(ourCommands.exitCode, 1) << name << " " << architecture;
                continue;
            }
            // llvm-otool-14 does not pick a fat file's slice by -arch: it reads the thin input.
            const fs::path thin = path != fat ? path : (architecture == "arm64" ? arm : intel);
            const auto theirCommands = run(otool, {"-arch", architecture, "-l", thin.string()});
            EXPECT_EQ(ourCommands.exitCode, 0) << name << " " << architecture;
            EXPECT_EQ(theirCommands.exitCode, 0) << name << " " << architecture;
            const auto ourMinimum = ArtifactCompatibilityInspector::parseLoadCommandOutput(ourCommands.output);
            const auto theirMinimum = ArtifactCompatibilityInspector::parseLoadCommandOutput(theirCommands.output);
            // Checked apart from the text, because the block below is skipped when just one side
            // found a minimum.
            EXPECT_EQ(ourMinimum.has_value(), theirMinimum.has_value()) << name << " " << architecture;
            if (ourMinimum && theirMinimum) {
                EXPECT_EQ(ourMinimum->text(), theirMinimum->text()) << name;
            }
        }
    }
}

}  // namespace
}  // namespace tandrel
