// The Advanced section's cache-key line over the real stores: which store holds the key, said
// before and after the key is made, and what each case says about a keyring prompt.
#include "app/preferences/KeyStoreCaption.h"

#include <gtest/gtest.h>

#include "library/AppLibraryCache.h"
#include "platform/KeychainStore.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

bool says(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(KeyStoreCaption, NamesTheStoreThatHoldsTheCacheKey) {
    test::TempDir dir;
    // The desktop store with no Secret Service on this session, and the plain folder store.
    DesktopKeychainStore desktop(nullptr, dir / "desktop");
    KeychainFileStore files(dir / "files");
    for (KeychainItemStoring* store : {static_cast<KeychainItemStoring*>(&desktop), static_cast<KeychainItemStoring*>(&files)}) {
        SCOPED_TRACE(store == &desktop ? "desktop" : "files");
        EXPECT_TRUE(says(keyStoreCaption(*store), "No cache key is kept yet"));
        ASSERT_TRUE(updateInfoCacheAuthenticationKey(*store));
        const std::string kept = keyStoreCaption(*store);
        EXPECT_TRUE(says(kept, "private key folder")) << kept;
        EXPECT_TRUE(says(kept, "no desktop keyring answered")) << kept;
    }
}

TEST(KeyStoreCaption, SaysWhereAPromptComesFromWhereAKeyringRuns) {
    struct Case {
        KeychainHolder holder;
        std::string_view store;
    };
    for (const Case& c : {Case{KeychainHolder::secretService, "desktop keyring"},
                          Case{KeychainHolder::fileStore, "private key folder"},
                          Case{KeychainHolder::none, "No cache key is kept yet"}}) {
        const std::string text = keyStoreCaption(c.holder, true);
        EXPECT_TRUE(says(text, c.store)) << text;
        // Every case says that Tandrel itself asks for no password.
        EXPECT_TRUE(says(text, "never")) << text;
        EXPECT_TRUE(says(text, "password")) << text;
    }
}

}  // namespace
}  // namespace tandrel
