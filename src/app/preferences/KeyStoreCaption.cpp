/*
 * Picks the sentence that tells the user where the update-information cache key is kept. The
 * overload taking a store works out the holder and whether a Secret Service answered, then passes
 * both to the other overload, which maps them to a localized text.
 */
#include "app/preferences/KeyStoreCaption.h"

#include "library/AppLibraryCache.h"
#include "platform/KeychainStore.h"
#include "settings/Localization.h"

namespace tandrel {

std::string keyStoreCaption(KeychainHolder holder, bool hasSecretService) {
    switch (holder) {
        case KeychainHolder::secretService:
            return localized(
                "The cache key is kept in the desktop keyring. The keyring may ask for its password when it is locked "
                "or opened for the first time; Tandrel never asks for it and never waits for that prompt.");
        case KeychainHolder::fileStore:
            return hasSecretService
                       ? localized("The cache key is kept in Tandrel\u2019s private key folder on this computer, because "
                                   "the desktop keyring was locked or not set up when it was made. A password prompt "
                                   "on this desktop comes from the keyring itself, never from Tandrel.")
                       : localized("The cache key is kept in Tandrel\u2019s private key folder on this computer: no "
                                   "desktop keyring answered.");
        case KeychainHolder::none:
            break;
    }
    // Reached for `none`; with a Secret Service the text names both places the key may go.
    return hasSecretService ? localized("No cache key is kept yet. It goes to the desktop keyring while that is open, "
                                        "else to Tandrel\u2019s private key folder; Tandrel never asks for a keyring "
                                        "password.")
                            : localized("No cache key is kept yet. It goes to Tandrel\u2019s private key folder.");
}

std::string keyStoreCaption(const KeychainItemStoring& keychain) {
    // The holder can be asked only of the desktop store. For another store the cast gives null,
    // and whether the key is found decides between fileStore and none.
    const auto* desktop = dynamic_cast<const DesktopKeychainStore*>(&keychain);
    if (!desktop) {
        const bool kept = keychain.find(kUpdateInfoCacheKeychainService, kUpdateInfoCacheKeychainAccount).has_value();
        return keyStoreCaption(kept ? KeychainHolder::fileStore : KeychainHolder::none, false);
    }
    // The holder and the keyring's presence are separate answers: a key can sit in the folder
    // although a Secret Service is there, which has its own wording.
    return keyStoreCaption(desktop->holder(kUpdateInfoCacheKeychainService, kUpdateInfoCacheKeychainAccount),
                           desktop->hasSecretService());
}

}  // namespace tandrel
