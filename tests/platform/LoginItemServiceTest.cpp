/*
 * Covers starting the program at login through an XDG autostart entry, and the rule for which
 * bundle counts as the installed copy. The login item derives its status from the disk: whether
 * the executable exists and what the entry file says. The installed-copy check compares locations
 * after resolving links and redundant path parts.
 */
#include "platform/LoginItemService.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

TEST(LoginItemServiceTest, TheAutostartEntryIsWrittenReadAndRemoved) {
    test::TempDir dir;
    // The space and the quotes in the folder name force the Exec line to be quoted and escaped.
    const fs::path executable = dir.write("opt/Tandrel \"beta\"/bin/Tandrel", "");
    XdgAutostartLoginItem item(dir / "config" / "autostart", executable);
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    ASSERT_TRUE(item.registerItem());
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);

    const std::string entry = test::readFile(item.entryPath());
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\nName=Tandrel\n"));
    // In the file each inner quote follows two backslashes. Quoting the Exec argument turns " into
    // \", and the escaping of desktop entry string values then doubles the backslash.
    EXPECT_NE(entry.find("Exec=\"" + (dir / "opt/Tandrel \\\\\"beta\\\\\"/bin/Tandrel").string() + "\"\n"),
              std::string::npos)
        << entry;
    struct stat info {};
    ASSERT_EQ(::stat(item.entryPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    // An entry with Hidden=true counts as absent under the desktop entry rules, so the file's
    // existence alone must not mean enabled.
    dir.write("config/autostart/com.tandrel.pro.desktop", entry + "Hidden=true\n");
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);

    ASSERT_TRUE(item.unregisterItem());
    ASSERT_TRUE(item.unregisterItem());  // already gone: fine
    EXPECT_FALSE(fs::exists(item.entryPath()));

    // With the executable gone the status is notFound rather than notRegistered, although the
    // entry is missing in both situations.
    fs::remove(executable);
    EXPECT_EQ(item.status(), LoginItemStatus::notFound);
}

TEST(LoginItemServiceTest, PathsADesktopEntryCannotCarryAreRefused) {
    EXPECT_FALSE(XdgAutostartLoginItem::desktopEntry("relative/Tandrel"));
    // A line break in the path would otherwise add a second Exec line to the entry.
    EXPECT_FALSE(XdgAutostartLoginItem::desktopEntry("/opt/a\nExec=/bin/evil"));
    // Dollar signs and backticks are special inside a quoted Exec argument but can be escaped, so
    // such a path is accepted.
    EXPECT_TRUE(XdgAutostartLoginItem::desktopEntry("/opt/$HOME/`x`/Tandrel"));
}

TEST(LoginItemServiceTest, OnlyTheTwoApplicationsFoldersHoldTheInstalledCopy) {
    test::TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home / "Applications" / "Tandrel.app");
    fs::create_directories(dir / "elsewhere");
    fs::create_symlink(home / "Applications" / "Tandrel.app", dir / "elsewhere" / "Link.app");

    EXPECT_TRUE(isInstalledApplicationCopy(home / "Applications" / "Tandrel.app", home));
    EXPECT_TRUE(isInstalledApplicationCopy(home / "Applications" / "." / "Tandrel.app/", home));
    // The link lies outside both folders but leads into one, so its target decides.
    EXPECT_TRUE(isInstalledApplicationCopy(dir / "elsewhere" / "Link.app", home));
    EXPECT_TRUE(isInstalledApplicationCopy("/Applications/Tandrel.app", home));
    // Right name in the wrong folder, then the right folder with the wrong name: both parts have
    // to match.
    EXPECT_FALSE(isInstalledApplicationCopy(dir / "build" / "Tandrel.app", home));
    EXPECT_FALSE(isInstalledApplicationCopy(home / "Applications" / "Other.app", home));
}

}  // namespace
}  // namespace tandrel
