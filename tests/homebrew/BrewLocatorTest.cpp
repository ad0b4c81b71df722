/*
 * Checks how Homebrew is found on disk and how command lines are run through it, with small shell
 * scripts standing in for brew in a temporary folder. The locator gets its home folder, root
 * folder and environment from the test, so the outcome depends on the files the test wrote. The
 * executor is built from a process runner and a locator, and its results are compared by exit
 * status, standard output and standard error. A script has to be in place before the call that
 * should find it; a later call on the same locator sees files added since.
 */
#include "homebrew/BrewLocator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "homebrew/BrewCommandLineExecutor.h"
#include "process/ProcessRunner.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of its statement, so the script is flushed and
// closed before its mode changes and before anything runs it.
void writeTool(const fs::path& path, const std::string& script, mode_t mode = 0755) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << script;
    ::chmod(path.c_str(), mode);
}

// The search order: the configured prefixes, Linux Homebrew's shared prefix under the root, the
// user's own, then PATH (absolute folders only); only an executable file counts.
TEST(BrewLocator, FindsTheFirstExecutableBrewInItsOrder) {
    const struct {
        const char* label;
        std::vector<const char*> present;  // brews written, relative to the temporary folder
        std::vector<const char*> notExecutable;
        const char* expected;  // none: nullptr
    } rows[] = {
        {"configured prefix first", {"root/opt/homebrew/bin/brew", "root/home/linuxbrew/.linuxbrew/bin/brew"}, {},
         "root/opt/homebrew/bin/brew"},
        {"Linux Homebrew's shared prefix", {"root/home/linuxbrew/.linuxbrew/bin/brew", "home/.linuxbrew/bin/brew"}, {},
         "root/home/linuxbrew/.linuxbrew/bin/brew"},
        {"the user's own prefix", {"home/.linuxbrew/bin/brew", "path/brew"}, {}, "home/.linuxbrew/bin/brew"},
        {"PATH last", {"path/brew"}, {}, "path/brew"},
        {"a brew that is not executable is passed over", {"path/brew"}, {"root/usr/local/bin/brew"}, "path/brew"},
        {"nowhere", {}, {"home/.linuxbrew/bin/brew"}, nullptr},
    };
    // Each row gets a fresh temporary folder, so a brew written for one row cannot answer the
    // next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        test::TempDir dir;
        for (const char* brew : row.present) writeTool(dir / brew, "#!/bin/sh\n");
        // Mode 0644 has no execute bit, so the file exists at a searched place and must still be
        // passed over.
        for (const char* brew : row.notExecutable) writeTool(dir / brew, "#!/bin/sh\n", 0644);
        // A relative PATH element would search the current folder: never used.
        const BrewLocator locator(HomebrewLocations::standard(dir / "home", dir / "root"),
                                  EnvironmentMap{{"PATH", "relative::" + (dir / "path").string()}});
        const auto found = locator.brewPath();
        if (row.expected)
            EXPECT_EQ(found, std::optional<fs::path>(dir / row.expected));
        else
            EXPECT_EQ(found, std::nullopt);
    }
}

TEST(BrewLocator, LogsItsChoiceOnceAndAgainOnlyWhenItChanges) {
    test::TempDir dir;
    test::LogRecorder logs;
    // Without PATH in the environment only the prefixes can yield a brew.
    const BrewLocator locator(HomebrewLocations::standard(dir / "home", dir / "root"), EnvironmentMap{});
    EXPECT_EQ(locator.brewPath(), std::nullopt);
    EXPECT_EQ(locator.brewPath(), std::nullopt);
    writeTool(dir / "home/.linuxbrew/bin/brew", "#!/bin/sh\n");
    EXPECT_EQ(locator.brewPath(), std::optional<fs::path>(dir / "home/.linuxbrew/bin/brew"));
    EXPECT_EQ(locator.brewPath(), std::optional<fs::path>(dir / "home/.linuxbrew/bin/brew"));
    // Four calls give two messages: the first miss and the first hit are logged, while the
    // repeated miss and the repeated hit add nothing.
    EXPECT_EQ(logs.messages("Homebrew"),
              (std::vector<std::string>{"Homebrew was not found in its prefixes or on PATH",
                                        "Using Homebrew at " + (dir / "home/.linuxbrew/bin/brew").string()}));
}

// Command lines run brew itself with the words as its arguments: no shell reads them.
TEST(BrewCommandLineExecutor, RunsBrewWithoutAShell) {
    test::TempDir dir;
    const fs::path marker = dir / "marker";
    // The script prints each argument in brackets on standard output, which shows exactly where
    // words were split, and its PATH on standard error.
    writeTool(dir / "prefix/bin/brew", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\necho \"$PATH\" >&2\n");
    BrewCommandLineExecutor executor(std::make_shared<ProcessRunner>(), BrewLocator::forPrefix(dir / "prefix"), 30,
                                     EnvironmentMap{{"PATH", "/usr/bin:/bin"}});
    // In the second row the quoted part stays one word, semicolon included, while the unquoted
    // $(touch ...) splits at its space into two plain words. The last two rows show that "which
    // brew" is answered with the path, and that another command ends with 127.
    const struct {
        std::string line;
        std::int32_t status;
        std::string output;
    } rows[] = {
        {"brew info --formula someone/tools/widget", 0, "[info][--formula][someone/tools/widget]"},
        {"brew info 'a;touch " + marker.string() + "' $(touch " + marker.string() + ")", 0,
         "[info][a;touch " + marker.string() + "][$(touch][" + marker.string() + ")]"},
        {"which brew", 0, (dir / "prefix/bin/brew").string() + "\n"},
        {"touch " + marker.string(), 127, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        const auto result = executor.run(row.line);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->exitCode, row.status);
        EXPECT_EQ(result->standardOutput, row.output);
    }
    // The marker would exist if a shell had expanded the substitution or if the plain touch line
    // had been run.
    EXPECT_FALSE(fs::exists(marker));
    // brew's folder leads PATH.
    EXPECT_EQ(executor.run("brew")->standardError, (dir / "prefix/bin").string() + ":/usr/bin:/bin\n");

    // With no brew under the prefix the executor still returns results: 1 for "which brew", and
    // 127 with a message for a brew command.
    BrewCommandLineExecutor none(std::make_shared<ProcessRunner>(), BrewLocator::forPrefix(dir / "nowhere"));
    EXPECT_EQ(none.run("which brew")->exitCode, 1);
    const auto missing = none.run("brew list --formula");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->exitCode, 127);
    EXPECT_EQ(missing->standardError, "Homebrew is not installed or not in PATH.");
}

}  // namespace
}  // namespace tandrel
