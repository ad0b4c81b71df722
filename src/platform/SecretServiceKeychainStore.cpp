#include "platform/SecretServiceKeychainStore.h"

#include <libsecret/secret.h>

#include <cstring>

namespace tandrel {

namespace {

const SecretSchema& schema() {
    static const SecretSchema value = {
        "com.tandrel.Keychain",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return value;
}

// Takes ownership of a GLib error and gives its message.
std::string messageOf(GError* error) {
    std::string message = error != nullptr && error->message != nullptr ? error->message : "the Secret Service failed";
    if (error != nullptr) g_error_free(error);
    return message;
}

// Takes ownership of a password from libsecret, which wipes it when freed.
struct PasswordOwner {
    gchar* text;
    ~PasswordOwner() {
        if (text != nullptr) secret_password_free(text);
    }
};

std::expected<std::string, KeychainError> checkedName(std::string_view service, std::string_view account) {
    for (const std::string_view name : {service, account}) {
        if (name.empty())
            return std::unexpected(keychainFailure(KeychainError::Kind::invalidName, service, account, "it is empty"));
        if (name.find('\0') != std::string_view::npos)
            return std::unexpected(
                keychainFailure(KeychainError::Kind::invalidName, service, account, "it holds a NUL character"));
    }
    return std::string();
}

std::expected<std::string, KeychainError> lookup(std::string_view service, std::string_view account) {
    if (auto checked = checkedName(service, account); !checked) return std::unexpected(checked.error());
    const std::string serviceText(service);
    const std::string accountText(account);
    GError* error = nullptr;
    PasswordOwner password{secret_password_lookup_sync(&schema(), nullptr, &error, "service", serviceText.c_str(),
                                                       "account", accountText.c_str(), nullptr)};
    if (error != nullptr)
        return std::unexpected(keychainFailure(KeychainError::Kind::unreadable, service, account, messageOf(error)));
    if (password.text == nullptr)
        return std::unexpected(keychainFailure(KeychainError::Kind::itemNotFound, service, account, {}));
    auto bytes = fromHex(password.text);
    if (!bytes)
        return std::unexpected(
            keychainFailure(KeychainError::Kind::unreadable, service, account, "the stored value is not ours"));
    return std::string(bytes->begin(), bytes->end());
}

// Stores the secret under the two attributes (an item with the same attributes in the collection
// is updated in place) and reads it back: false when another value was read back.
std::expected<bool, KeychainError> store(std::string_view service, std::string_view account, ByteView secret) {
    if (secret.size() > KeychainFileStore::kMaxSecretBytes)
        return std::unexpected(
            keychainFailure(KeychainError::Kind::writeFailed, service, account, "the secret is too large"));
    std::string hex = toHex(secret);
    const std::string serviceText(service);
    const std::string accountText(account);
    const std::string label = "Tandrel: " + serviceText;
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(&schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), hex.c_str(), nullptr, &error,
                                   "service", serviceText.c_str(), "account", accountText.c_str(), nullptr);
    std::memset(hex.data(), 0, hex.size());
    if (!stored || error != nullptr)
        return std::unexpected(keychainFailure(KeychainError::Kind::writeFailed, service, account, messageOf(error)));
    auto readBack = lookup(service, account);
    if (!readBack) return std::unexpected(readBack.error());
    return readBack->size() == secret.size() && std::memcmp(readBack->data(), secret.data(), secret.size()) == 0;
}

}  // namespace

std::unique_ptr<SecretServiceKeychainStore> SecretServiceKeychainStore::connect() {
    // A lookup that no item matches answers without an error only when a service runs.
    GError* error = nullptr;
    PasswordOwner probe{secret_password_lookup_sync(&schema(), nullptr, &error, "service", "com.tandrel.probe",
                                                    "account", "probe", nullptr)};
    if (error != nullptr) {
        g_error_free(error);
        return nullptr;
    }
    return std::unique_ptr<SecretServiceKeychainStore>(new SecretServiceKeychainStore());
}

std::expected<std::string, KeychainError> SecretServiceKeychainStore::find(std::string_view service,
                                                                           std::string_view account) const {
    return lookup(service, account);
}

std::expected<void, KeychainError> SecretServiceKeychainStore::add(std::string_view service, std::string_view account,
                                                                   ByteView secret) {
    auto existing = lookup(service, account);
    if (existing) return std::unexpected(keychainFailure(KeychainError::Kind::duplicateItem, service, account, {}));
    if (existing.error().kind != KeychainError::Kind::itemNotFound) return std::unexpected(existing.error());
    auto stored = store(service, account, secret);
    if (!stored) return std::unexpected(stored.error());
    // Another writer's value read back: it got there first.
    if (!*stored) return std::unexpected(keychainFailure(KeychainError::Kind::duplicateItem, service, account, {}));
    return {};
}

std::expected<void, KeychainError> SecretServiceKeychainStore::replace(std::string_view service,
                                                                       std::string_view account, ByteView secret) {
    if (auto checked = checkedName(service, account); !checked) return std::unexpected(checked.error());
    auto stored = store(service, account, secret);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored)
        return std::unexpected(
            keychainFailure(KeychainError::Kind::writeFailed, service, account, "another value was read back"));
    return {};
}

std::expected<void, KeychainError> SecretServiceKeychainStore::remove(std::string_view service,
                                                                      std::string_view account) {
    if (auto checked = checkedName(service, account); !checked) return std::unexpected(checked.error());
    const std::string serviceText(service);
    const std::string accountText(account);
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(&schema(), nullptr, &error, "service", serviceText.c_str(),
                                                        "account", accountText.c_str(), nullptr);
    if (error != nullptr)
        return std::unexpected(keychainFailure(KeychainError::Kind::writeFailed, service, account, messageOf(error)));
    if (!removed) return std::unexpected(keychainFailure(KeychainError::Kind::itemNotFound, service, account, {}));
    return {};
}

UserKeychain openUserKeychain(const std::filesystem::path& fileStoreFolder) {
    if (auto secretService = SecretServiceKeychainStore::connect()) return UserKeychain{std::move(secretService), true};
    return UserKeychain{std::make_unique<KeychainFileStore>(fileStoreFolder), false};
}

}  // namespace tandrel
