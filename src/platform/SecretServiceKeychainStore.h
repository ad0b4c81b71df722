#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/KeychainStore.h"

typedef struct _SecretService SecretService;

namespace tandrel {

// Generic-password items in the desktop's Secret Service (the freedesktop Secret Service API
// over the session D-Bus, through libsecret), in its default collection. An item is found by
// two attributes, the service and the account; its secret is kept as lowercase hex text, since
// the service's password calls carry text. Calls are synchronous and never ask the user: an item
// of a locked collection, and a write while the default collection is missing or locked, end in
// needsUserInteraction instead of the service's password prompt, which would hold the caller for
// as long as the prompt stays open.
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

    ~SecretServiceKeychainStore() override;
    SecretServiceKeychainStore(const SecretServiceKeychainStore&) = delete;
    SecretServiceKeychainStore& operator=(const SecretServiceKeychainStore&) = delete;

private:
    explicit SecretServiceKeychainStore(SecretService* service);
    std::expected<bool, KeychainError> store(std::string_view service, std::string_view account, ByteView secret);
    SecretService* service_;
};

enum class KeychainHolder { none, secretService, fileStore };

// The user's key store on a desktop: the private key folder (KeychainFileStore) and, beside it,
// the Secret Service when one runs. An item is read from the first store that holds it, the
// folder first, so that an item once kept there stays there; a new item goes to the Secret
// Service while its default collection is open, else to the folder. Nothing here makes the
// desktop show a password prompt: what only a prompt could reach is left to the folder, and once
// the service fails, the folder serves for the rest of the session.
class DesktopKeychainStore final : public KeychainItemStoring {
public:
    DesktopKeychainStore(std::unique_ptr<SecretServiceKeychainStore> secretService,
                         std::filesystem::path fileStoreFolder);

    std::expected<std::string, KeychainError> find(std::string_view service, std::string_view account) const override;
    std::expected<void, KeychainError> add(std::string_view service, std::string_view account, ByteView secret) override;
    // Deletes the item from both stores; needsUserInteraction when the service holds it in a
    // locked collection.
    std::expected<void, KeychainError> remove(std::string_view service, std::string_view account) override;
    std::expected<void, KeychainError> replace(std::string_view service, std::string_view account,
                                               ByteView secret) override;

    // Which store holds the item now.
    KeychainHolder holder(std::string_view service, std::string_view account) const;
    bool hasSecretService() const { return secretService_ != nullptr; }

private:
    SecretServiceKeychainStore* usableService() const;
    // True when the service's error is an answer about the item to pass on; else the folder
    // stands in (and a failure of the service itself sets it aside for the session).
    bool isServiceAnswer(const KeychainError& error) const;

    std::unique_ptr<SecretServiceKeychainStore> secretService_;
    KeychainFileStore files_;
    mutable std::atomic<bool> serviceFailed_{false};
};

// The user's key store over the 0600 file store in `fileStoreFolder` and the Secret Service when
// one runs. `usesSecretService` says whether one answered, for the log.
struct UserKeychain {
    std::unique_ptr<DesktopKeychainStore> store;
    bool usesSecretService = false;
};
UserKeychain openUserKeychain(const std::filesystem::path& fileStoreFolder);

}  // namespace tandrel
