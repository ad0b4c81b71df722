/*
 * Exercises a secret store that keeps each item as a file in a private folder. Items are addressed
 * by a service and an account name together: add creates one, find returns its bytes, remove
 * deletes it, and failures come back as an error with a kind. The tests cover the permissions of
 * what add creates, the refusal to overwrite, the mapping of names to files, and the refusal to
 * read items whose permissions or file type are wrong. Each test has its own temporary folder, so
 * no state is shared.
 */
#include "platform/KeychainStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "support/FileModes.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using test::modeOf;
using test::ScopedUmask;

constexpr std::string_view kService = "com.tandrel.update-info-cache-authentication";
constexpr std::string_view kAccount = "hmac-v1";

TEST(KeychainFileStore, AddCreatesAPrivateItemInAPrivateFolderAndFindReturnsIt) {
    test::TempDir dir;
    ScopedUmask umask(0);  // the permissions must not depend on the umask
    // Neither folder level exists yet, so add has to create both.
    KeychainFileStore store(dir / "Keys" / "v1");

    auto missing = store.find(kService, kAccount);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, KeychainError::Kind::itemNotFound);
    EXPECT_FALSE(fs::exists(dir / "Keys")) << "a lookup creates nothing";

    // The explicit length of 9 keeps the leading NUL, which would otherwise end the string at
    // once. The bytes 00, 01 and FF show that secrets are stored as raw binary, not as text.
    const std::string secret("\x00\x01secret\xff", 9);
    ASSERT_TRUE(store.add(kService, kAccount, secret).has_value());
    EXPECT_EQ(modeOf(store.folder()), 0700);
    auto path = store.itemPath(kService, kAccount);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(modeOf(*path), 0600);
    EXPECT_EQ(test::folderEntries(store.folder()), std::vector<std::string>{path->filename().string()})
        << "no temporary file is left behind";

    auto found = store.find(kService, kAccount);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, secret);
}

TEST(KeychainFileStore, SecondAddIsADuplicateAndKeepsTheFirstSecret) {
    test::TempDir dir;
    KeychainFileStore store(dir / "keys");
    ASSERT_TRUE(store.add(kService, kAccount, "first").has_value());

    // A second add reports the duplicate instead of replacing the item, so a caller that loses a
    // race can read the secret stored first.
    auto second = store.add(kService, kAccount, "second-secret-value");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, KeychainError::Kind::duplicateItem);
    // Error texts may end up in logs, so the refused secret must not appear in them.
    EXPECT_EQ(second.error().description().find("second-secret-value"), std::string::npos);
    EXPECT_EQ(*store.find(kService, kAccount), "first");

    // Other accounts and services are other items.
    ASSERT_TRUE(store.add(kService, "hmac-v2", "other").has_value());
    ASSERT_TRUE(store.add("com.tandrel.user-source-trust", "v1", "trust").has_value());
    EXPECT_EQ(*store.find(kService, "hmac-v2"), "other");
    EXPECT_EQ(*store.find("com.tandrel.user-source-trust", "v1"), "trust");

    // Removal is not idempotent: the first call succeeds, and a second reports itemNotFound just
    // as find does.
    ASSERT_TRUE(store.remove(kService, kAccount).has_value());
    EXPECT_EQ(store.find(kService, kAccount).error().kind, KeychainError::Kind::itemNotFound);
    EXPECT_EQ(store.remove(kService, kAccount).error().kind, KeychainError::Kind::itemNotFound);
}

TEST(KeychainFileStore, NamesCannotEscapeTheFolderOrCollide) {
    test::TempDir dir;
    KeychainFileStore store(dir / "keys");
    // Used as a path, this service name would climb out of the folder. The listings below show
    // that dir holds nothing but "keys" and that item names contain no slash.
    ASSERT_TRUE(store.add("../../outside", "..", "a").has_value());
    // Joined with a plain @, both pairs would become a@b@c and share one file, and the second add
    // would fail as a duplicate.
    ASSERT_TRUE(store.add("a@b", "c", "1").has_value());
    ASSERT_TRUE(store.add("a", "b@c", "2").has_value());
    EXPECT_EQ(*store.find("a@b", "c"), "1");
    EXPECT_EQ(*store.find("a", "b@c"), "2");
    EXPECT_EQ(test::folderEntries(dir.path()), std::vector<std::string>{"keys"});
    for (const auto& name : test::folderEntries(store.folder())) EXPECT_EQ(name.find('/'), std::string::npos);

    // An empty name is refused, and so is one of 300 characters, which is longer than the 255
    // bytes Linux file systems commonly allow for a file name.
    EXPECT_EQ(store.add("", kAccount, "x").error().kind, KeychainError::Kind::invalidName);
    EXPECT_EQ(store.add(kService, std::string(300, 'a'), "x").error().kind, KeychainError::Kind::invalidName);
}

TEST(KeychainFileStore, RefusesItemsOthersCouldReadOrPlant) {
    test::TempDir dir;
    KeychainFileStore store(dir / "keys");
    ASSERT_TRUE(store.add(kService, kAccount, "secret").has_value());
    const fs::path item = *store.itemPath(kService, kAccount);

    // Group and others may now read the item, so find must refuse it even though the owner could
    // still open it. The mode is restored afterwards so that the next check fails for its own
    // reason only.
    ASSERT_EQ(::chmod(item.c_str(), 0644), 0);
    auto readable = store.find(kService, kAccount);
    ASSERT_FALSE(readable.has_value());
    EXPECT_EQ(readable.error().kind, KeychainError::Kind::unreadable);
    EXPECT_EQ(readable.error().description().find("secret\""), std::string::npos);
    ASSERT_EQ(::chmod(item.c_str(), 0600), 0);

    // The item is back at 0600 here; the folder's mode alone must be enough for a refusal.
    ASSERT_EQ(::chmod(store.folder().c_str(), 0755), 0);
    EXPECT_EQ(store.find(kService, kAccount).error().kind, KeychainError::Kind::unreadable);
    ASSERT_EQ(::chmod(store.folder().c_str(), 0700), 0);

    // A symbolic link in place of the item is not followed.
    fs::remove(item);
    // The target gets mode 0600 as well, so its permissions give no reason to refuse it and the
    // link itself has to be the cause.
    const fs::path elsewhere = dir.write("elsewhere", "planted");
    ::chmod(elsewhere.c_str(), 0600);
    fs::create_symlink(elsewhere, item);
    EXPECT_EQ(store.find(kService, kAccount).error().kind, KeychainError::Kind::unreadable);
}

}  // namespace
}  // namespace tandrel
