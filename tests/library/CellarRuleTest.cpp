#include "library/CellarRule.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "model/InstalledAppFingerprint.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// The folders' answers are isCellarApp's, for bundles whose folder or whose own name is a link.
TEST(CellarFolders, AnswerAsTheRuleDoesForLinkedFoldersLinkedBundlesAndOddPaths) {
    test::TempDir dir;
    fs::create_directories(dir / "Cellar" / "tool" / "1.0" / "Tool.app");
    fs::create_directories(dir / "Applications" / "Plain.app");
    fs::create_directory_symlink(dir / "Cellar" / "tool" / "1.0", dir / "Linked");
    fs::create_directory_symlink(dir / "Cellar" / "tool" / "1.0" / "Tool.app", dir / "Applications" / "Tool.app");
    struct Case {
        fs::path bundle;
        bool cellar;
    };
    const Case cases[] = {
        {dir / "Applications" / "Plain.app", false},
        {dir / "Linked" / "Tool.app", true},             // the folder is a link into the Cellar
        {dir / "Applications" / "Tool.app", true},       // the bundle itself is one
        {dir / "Linked" / "Gone.app", true},             // missing, in a linked folder
        {dir / "Applications" / "Gone.app", false},
        {dir / "Applications" / ".." / "Linked" / "Tool.app", true},
        {dir / "Missing" / "Tool.app", false},
        {dir / "Applications" / "Plain.app" / "", false},
    };
    CellarFolders folders;
    for (const Case& c : cases) folders.add(c.bundle);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bundle.string());
        EXPECT_EQ(isCellarApp(c.bundle), c.cellar);
        EXPECT_EQ(folders.isCellarApp(c.bundle), c.cellar);
        // A bundle answered from its own status call carries the stamp and resolved path that stat
        // and the resolution of every part give; a link or a missing bundle is not answered so.
        if (const auto resolved = folders.resolve(c.bundle)) {
            EXPECT_FALSE(fs::is_symlink(c.bundle));
            EXPECT_EQ(resolved->stamp, FileStamp::of(c.bundle));
            EXPECT_EQ(resolved->canonicalPath, canonicalBundlePath(c.bundle.string()));
            EXPECT_EQ(resolved->isCellarApp, c.cellar);
        }
    }
    EXPECT_FALSE(folders.resolve(dir / "Applications" / "Tool.app").has_value());  // a link
    EXPECT_TRUE(folders.resolve(dir / "Linked" / "Tool.app").has_value());  // in a linked folder
}

}  // namespace
}  // namespace tandrel
