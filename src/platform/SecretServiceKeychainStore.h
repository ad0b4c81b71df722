#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/KeychainStore.h"

namespace tandrel {

// Generic-password items in the desktop's Secret Service (the freedesktop Secret Service API
// over the session D-Bus, through libsecret), in its default collection. An item is found by
// two attributes, the service and the account; its secret is kept as lowercase hex text, since
// the service's password calls carry text. Calls are synchronous.
//
// Adding reads first and refuses an existing item; a second process that adds the same item at
// the same moment may replace it, and the read-back after the store tells the loser, which then
// gets duplicateItem and reads the winner's secret.
class SecretServiceKeychainStore final : public KeychainItemStoring {
public:
    // The store when a Secret Service answers on the session bus, else none.
    static std::unique_ptr<SecretServiceKeychainStore> connect();

    std::expected<std::string, KeychainError> find(std::string_view service, std::string_view account) const override;
    std::expected<void, KeychainError> add(std::string_view service, std::string_view account, ByteView secret) override;
    std::expected<void, KeychainError> remove(std::string_view service, std::string_view account) override;
    // Stores over the item with the same two attributes (the service updates it in place), then
    // reads the value back.
    std::expected<void, KeychainError> replace(std::string_view service, std::string_view account,
                                               ByteView secret) override;

private:
    SecretServiceKeychainStore() = default;
};

// The user's key store: the Secret Service when one runs, otherwise the 0600 file store in
// `fileStoreFolder`. `usesSecretService` says which, for the log and the diagnostics.
struct UserKeychain {
    std::unique_ptr<KeychainItemStoring> store;
    bool usesSecretService = false;
};
UserKeychain openUserKeychain(const std::filesystem::path& fileStoreFolder);

}  // namespace tandrel
