#include "library/CellarRule.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
    }
}

}  // namespace
}  // namespace tandrel
