#pragma once

#include <string>

#include "platform/SecretServiceKeychainStore.h"

namespace tandrel {

class KeychainItemStoring;

// The Advanced section's line on the update-information cache key: which store holds it, and why
// a password prompt may still appear on this desktop. `hasSecretService`: a Secret Service answered
// at launch.
std::string keyStoreCaption(KeychainHolder holder, bool hasSecretService);

// The same for the program's key store as it stands; blocks (it asks the stores), so it runs on a
// worker thread. A store other than the desktop's keeps everything in the private key folder.
std::string keyStoreCaption(const KeychainItemStoring& keychain);

}  // namespace tandrel
