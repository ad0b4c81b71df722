/*
 * Checks which folders Paths picks for a set of environment variables and what it does on disk
 * while picking them. Most tests pass fromEnvironment an explicit map of paths under a fresh
 * TempDir, so the expected folders don't depend on who runs them; one goes through the process
 * environment instead. Both calls return a value or an error, so has_value is asserted before a
 * folder is read.
 */
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include "support/FileModes.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using test::modeOf;

// Serves one negative check: no folder of this per-user name may appear in the shared TMPDIR.
const std::string uidName = "tandrel-" + std::to_string(::geteuid());

TEST(Paths, FollowsTheXdgVariables) {
    test::TempDir dir;
    auto paths = Paths::fromEnvironment({
        {"HOME", (dir / "home").string()},
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_STATE_HOME", (dir / "state").string()},
        {"XDG_CACHE_HOME", (dir / "cache").string()},
        {"XDG_RUNTIME_DIR", (dir / "run").string()},
        {"TMPDIR", (dir / "tmp").string()},
    });
    ASSERT_TRUE(paths.has_value()) << paths.error().description();
    EXPECT_EQ(paths->applicationSupport, dir / "data/Tandrel");
    EXPECT_EQ(paths->logs, dir / "state/Tandrel/Logs");
    EXPECT_EQ(paths->caches, dir / "cache/Tandrel");
    // TMPDIR is set as well, so this shows that the runtime folder wins. The test never made
    // "run", so the call creates missing parents too.
    EXPECT_EQ(paths->temporary, dir / "run/tandrel");
    EXPECT_EQ(modeOf(paths->temporary), 0700);
    // Only the temporary folder is made up front.
    EXPECT_FALSE(fs::exists(paths->applicationSupport));
}

TEST(Paths, FallsBackToHomeAndAPrivateFolderInTheCaches) {
    test::TempDir dir;
    fs::create_directory(dir / "tmp");
    // Set separately because the umask would cut the mode given by create_directory.
    fs::permissions(dir / "tmp", fs::perms(01777));  // shared, like /tmp
    auto paths = Paths::fromEnvironment({
        {"HOME", (dir / "home").string()},
        {"XDG_DATA_HOME", ""},                 // empty: ignored
        {"XDG_CACHE_HOME", "relative/cache"},  // relative: ignored
        {"TMPDIR", (dir / "tmp").string()},
    });
    ASSERT_TRUE(paths.has_value()) << paths.error().description();
    EXPECT_EQ(paths->applicationSupport, dir / "home/.local/share/Tandrel");
    // XDG_STATE_HOME is missing from the map, which covers the unset case beside the empty and
    // relative ones.
    EXPECT_EQ(paths->logs, dir / "home/.local/state/Tandrel/Logs");
    EXPECT_EQ(paths->caches, dir / "home/.cache/Tandrel");
    // Not in the shared folder, where another user could make the name first.
    EXPECT_EQ(paths->temporary, dir / "home/.cache/Tandrel/tmp");
    EXPECT_EQ(modeOf(paths->temporary), 0700);
    EXPECT_FALSE(fs::exists(dir / "tmp" / uidName));
}

TEST(Paths, RefusesATemporaryFolderPlantedAsALink) {
    test::TempDir dir;
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(dir / "home/.cache/Tandrel");
    // The link leads to a real folder, so a check that followed links would accept it.
    fs::create_directory_symlink(dir / "elsewhere", dir / "home/.cache/Tandrel/tmp");
    auto paths = Paths::fromEnvironment({{"HOME", (dir / "home").string()}});
    ASSERT_FALSE(paths.has_value());
    EXPECT_EQ(paths.error().kind, FileError::Kind::symbolicLink);

    // A folder of ours left open is narrowed rather than refused.
    fs::create_directories(dir / "run/tandrel");
    fs::permissions(dir / "run/tandrel", fs::perms(0755));
    // HOME still holds the planted link; success shows that it doesn't matter once a runtime
    // folder is given.
    auto runtime = Paths::fromEnvironment({{"HOME", (dir / "home").string()}, {"XDG_RUNTIME_DIR", (dir / "run").string()}});
    ASSERT_TRUE(runtime.has_value()) << runtime.error().description();
    EXPECT_EQ(modeOf(runtime->temporary), 0700);
}

TEST(Paths, ForCurrentUserReadsTheProcessEnvironment) {
    test::TempDir dir;
    const char* previous = std::getenv("XDG_RUNTIME_DIR");
    // Copied because setenv may invalidate the pointer that getenv returned.
    std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    auto paths = Paths::forCurrentUser();
    // Restored before the assertions, since a failed ASSERT returns at once and would leave the
    // variable changed for later tests.
    if (saved) {
        ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    ASSERT_TRUE(paths.has_value()) << paths.error().description();
    EXPECT_EQ(paths->temporary, dir / "tandrel");
    EXPECT_EQ(paths->applicationSupport.filename(), "Tandrel");
}

TEST(Paths, UnderPutsEveryFolderBelowOneRoot) {
    Paths paths = Paths::under("/root/for/test");
    for (const auto& folder : {paths.applicationSupport, paths.logs, paths.caches, paths.temporary}) {
        // rfind from position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(folder.string().rfind("/root/for/test/", 0), 0u) << folder;
    }
    EXPECT_EQ(paths.logs.filename(), "Logs");
}

}  // namespace
}  // namespace tandrel
