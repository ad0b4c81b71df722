/*
 * Checks a store of typed settings kept in one property list file per folder and domain. Values go
 * in through single setters, batches or background writes, and are then read back from the same
 * object for what memory holds, or from a second one opened on the same folder for what reached
 * the disk. Several tests close the first store by ending its scope, since closing must finish
 * pending writes. The rest cover conversions, file modes, failed writes, changes by others and
 * unreadable files.
 */
#include "platform/UserDefaults.h"

#include <sys/stat.h>

#include <future>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

TEST(UserDefaultsTest, OpeningCreatesNothingAndAbsentKeysReadAsZero) {
    test::TempDir dir;
    UserDefaults defaults(dir / "config", "com.tandrel.pro");
    // Constructing a store must not create its folder; that waits for the first write.
    EXPECT_FALSE(fs::exists(dir / "config"));
    EXPECT_FALSE(defaults.hasKey("x"));
    EXPECT_FALSE(defaults.boolForKey("x"));
    EXPECT_EQ(defaults.integerForKey("x"), 0);
    EXPECT_EQ(defaults.doubleForKey("x"), 0.0);
    // Strings and data come back as an empty optional when absent, while the number and bool
    // readers cannot tell absent from zero; hasKey does.
    EXPECT_FALSE(defaults.stringForKey("x"));
    EXPECT_FALSE(defaults.dataForKey("x"));
    EXPECT_FALSE(defaults.loadError());
}

TEST(UserDefaultsTest, TypedReadersConvertLikeThePlatform) {
    test::TempDir dir;
    UserDefaults defaults(dir.path(), "d");
    // The setters' own results are dropped because the batch returns the outcome of the write.
    ASSERT_TRUE(defaults.batch([&] {
        (void)defaults.setBool("flag", true);
        (void)defaults.setInteger("int", 42);
        (void)defaults.setDouble("real", 2.75);
        (void)defaults.setString("yes", "YES");
        (void)defaults.setString("no", "false");
        (void)defaults.setString("num", " 12.5 apples");
        (void)defaults.setString("word", "apples");
        (void)defaults.setData("data", std::string("\x00\x01", 2));
        (void)defaults.setStringArray("texts", {"a", "b"});
        (void)defaults.set("mixed", PropertyList::array({PropertyList::string("a"), PropertyList::integer(1)}));
    }));

    struct Row {
        const char* key;
        bool asBool;
        std::int64_t asInteger;
        double asDouble;
        std::optional<std::string> asString;
    };
    // Strings convert by their leading number after any spaces, so " 12.5 apples" gives 12, 12.5
    // and true. "YES" is true yet still 0 as a number. The real 2.75 is cut to 2, not rounded.
    // Data and arrays give false, zero and no string instead of an error.
    const Row rows[] = {
        {"flag", true, 1, 1.0, "1"},
        {"int", true, 42, 42.0, "42"},
        {"real", true, 2, 2.75, "2.75"},
        {"yes", true, 0, 0.0, "YES"},
        {"no", false, 0, 0.0, "false"},
        {"num", true, 12, 12.5, " 12.5 apples"},
        {"word", false, 0, 0.0, "apples"},
        {"data", false, 0, 0.0, std::nullopt},
        {"texts", false, 0, 0.0, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(defaults.boolForKey(row.key), row.asBool);
        EXPECT_EQ(defaults.integerForKey(row.key), row.asInteger);
        EXPECT_DOUBLE_EQ(defaults.doubleForKey(row.key), row.asDouble);
        EXPECT_EQ(defaults.stringForKey(row.key), row.asString);
    }
    // The explicit length keeps the leading NUL byte, at which a plain literal would end.
    EXPECT_EQ(defaults.dataForKey("data"), std::string("\x00\x01", 2));
    EXPECT_FALSE(defaults.dataForKey("yes"));
    EXPECT_EQ(defaults.stringArrayForKey("texts"), (std::vector<std::string>{"a", "b"}));
    // One element that is not a string makes the whole string array read as absent, though the key
    // is still there as a plain array.
    EXPECT_FALSE(defaults.stringArrayForKey("mixed"));
    EXPECT_TRUE(defaults.arrayForKey("mixed"));
}

TEST(UserDefaultsTest, ValuesKeepTheirTypesAcrossReopeningAndTheFileIsPrivate) {
    test::TempDir dir;
    {
        UserDefaults defaults(dir / "config", "d");
        ASSERT_TRUE(defaults.setInteger("int", 7));
        // A whole number on purpose: it would come back as an integer if the file did not keep the
        // type.
        ASSERT_TRUE(defaults.setDouble("real", 7.0));
        ASSERT_TRUE(defaults.set("when", PropertyList::date(1700000000.5)));
        ASSERT_TRUE(defaults.setData("bytes", "abc"));
        ASSERT_TRUE(defaults.removeObject("int"));
    }
    struct stat info {};
    ASSERT_EQ(::stat((dir / "config" / "d.plist").c_str(), &info), 0);
    // The mask drops the file type bits. The folder did not exist before, so both modes are the
    // ones the store gave.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "config").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    UserDefaults reopened(dir / "config", "d");
    EXPECT_FALSE(reopened.hasKey("int"));
    EXPECT_EQ(reopened.object("real")->type(), PropertyList::Type::real);
    // The half second has an exact binary form, so equality is a fair test that fractions survive.
    EXPECT_EQ(reopened.object("when")->asDate(), 1700000000.5);
    EXPECT_EQ(reopened.object("bytes")->type(), PropertyList::Type::data);
}

TEST(UserDefaultsTest, ABatchWritesTheFileOnceAndSingleWritesWriteAtOnce) {
    test::TempDir dir;
    UserDefaults defaults(dir.path(), "d");
    ASSERT_TRUE(defaults.batch([&] {
        for (int i = 0; i < 50; ++i) (void)defaults.setInteger("k" + std::to_string(i), i);
        // Ending an inner batch must not write: the count is still 0 afterwards, and the outermost
        // batch makes the single write for all 51 keys.
        ASSERT_TRUE(defaults.batch([&] { (void)defaults.setBool("nested", true); }));
        EXPECT_EQ(defaults.fileWriteCount(), 0u);
    }));
    EXPECT_EQ(defaults.fileWriteCount(), 1u);
    ASSERT_TRUE(defaults.batch([] {}));
    EXPECT_EQ(defaults.fileWriteCount(), 1u);  // nothing changed, nothing written
    ASSERT_TRUE(defaults.setBool("x", false));
    EXPECT_EQ(defaults.fileWriteCount(), 2u);
    // Removing an absent key succeeds but changes nothing, so the count stays at 2.
    ASSERT_TRUE(defaults.removeObject("never stored"));
    EXPECT_EQ(defaults.fileWriteCount(), 2u);
    EXPECT_EQ(UserDefaults(dir.path(), "d").integerForKey("k49"), 49);
}

// Background writes: memory holds each value at once; after a burst the file holds the latest
// once synchronized, and a store closed with a write still pending writes it before it goes.
TEST(UserDefaultsTest, BackgroundWritesLandTheLatestValuesOnSynchronizeAndOnClose) {
    test::TempDir dir;
    {
        UserDefaults defaults(dir.path(), "d");
        ASSERT_TRUE(defaults.setString("plain", "kept"));
        for (int i = 0; i < 200; ++i) {
            // The lambda holds the loop variable by reference, so the change must have run before
            // this call returns; only the file write may come later. The read below depends on the
            // same rule.
            defaults.writeInBackground([&] { (void)defaults.setInteger("state", i); });
            EXPECT_EQ(defaults.integerForKey("state"), i);
        }
        ASSERT_TRUE(defaults.synchronize());
        // A second store opened while the first still lives sees the file alone, not the first
        // one's memory.
        UserDefaults onDisk(dir.path(), "d");
        EXPECT_EQ(onDisk.integerForKey("state"), 199);
        EXPECT_EQ(onDisk.stringForKey("plain"), "kept");

        // A synchronous write after background ones keeps both.
        defaults.writeInBackground([&] { (void)defaults.setInteger("state", 500); });
        // This write must carry the pending 500 along, or the value would be missing after
        // reopening.
        ASSERT_TRUE(defaults.setString("plain", "changed"));
        // The scope ends right after this burst with no synchronize, so closing the store has to
        // write the last value, 49.
        for (int i = 0; i < 50; ++i) defaults.writeInBackground([&] { (void)defaults.setInteger("last", i); });
    }
    UserDefaults reopened(dir.path(), "d");
    EXPECT_EQ(reopened.integerForKey("state"), 500);
    EXPECT_EQ(reopened.stringForKey("plain"), "changed");
    EXPECT_EQ(reopened.integerForKey("last"), 49);
}

TEST(UserDefaultsTest, AFailedBackgroundWriteIsReportedAndKeptForTheNextWrite) {
    test::TempDir dir;
    // A plain file in the middle of the path makes creating the folder fail whatever rights the
    // user has, which permission bits would not do for root.
    dir.write("blocker", "a file where the folder should be");
    UserDefaults defaults(dir / "blocker" / "config", "d");
    std::promise<std::string> failure;
    defaults.writeInBackground([&] { (void)defaults.setInteger("state", 1); },
                               [&](const UserDefaultsError& error) { failure.set_value(error.description()); });
    // Waits until the error handler has delivered its text, since the write may fail after
    // writeInBackground has returned.
    EXPECT_FALSE(failure.get_future().get().empty());
    EXPECT_EQ(defaults.integerForKey("state"), 1);
    EXPECT_FALSE(defaults.synchronize());  // still to be written, still refused
}

TEST(UserDefaultsTest, KeysWrittenByAnotherProcessSurviveOurWrites) {
    test::TempDir dir;
    UserDefaults ours(dir.path(), "d");
    ASSERT_TRUE(ours.setString("ours", "1"));
    {
        // A second store on the same file plays the other process; it writes after ours has
        // already loaded its values.
        UserDefaults theirs(dir.path(), "d");
        ASSERT_TRUE(theirs.setString("theirs", "2"));
        ASSERT_TRUE(theirs.setString("ours", "overwritten by them"));
    }
    // A write must merge the changed key into what the file holds now. Putting back our whole
    // earlier copy would lose "theirs"; for "ours" the later writer wins, so "3" replaces their
    // text.
    ASSERT_TRUE(ours.setString("ours", "3"));
    UserDefaults check(dir.path(), "d");
    EXPECT_EQ(check.stringForKey("theirs"), "2");
    EXPECT_EQ(check.stringForKey("ours"), "3");
    // The merge reaches our memory as well, without reopening.
    EXPECT_EQ(ours.stringForKey("theirs"), "2");
}

TEST(UserDefaultsTest, AnUnreadableFileIsKeptAsideNotLost) {
    test::TempDir dir;
    const fs::path file = dir.write("d.plist", "this is not a property list");
    ::chmod(file.c_str(), 0600);
    UserDefaults defaults(dir.path(), "d");
    // A file that cannot be parsed leaves a usable, empty store, with the problem held in
    // loadError.
    ASSERT_TRUE(defaults.loadError());
    EXPECT_FALSE(defaults.hasKey("anything"));
    EXPECT_EQ(test::readFile(file), "this is not a property list");  // opening changes nothing

    // The first write moves the old content to a neighbouring name before the new file takes its
    // place, so nothing the user had is overwritten.
    ASSERT_TRUE(defaults.setBool("flag", true));
    EXPECT_EQ(test::readFile(dir / "d.plist.unreadable"), "this is not a property list");
    EXPECT_TRUE(UserDefaults(dir.path(), "d").boolForKey("flag"));
}

}  // namespace
}  // namespace tandrel
