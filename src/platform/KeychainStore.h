#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/Crypto.h"

namespace tandrel {

struct KeychainError {
    enum class Kind {
        itemNotFound,   // no item for this service and account
        duplicateItem,  // add: an item for this service and account exists already
        invalidName,    // the service or account cannot name an item (empty, NUL, too long)
        unreadable,     // the item or its folder failed a check or could not be read
        writeFailed,    // the folder or the item could not be created
        needsUserInteraction,  // only a password prompt could reach it (a locked or missing keyring)
    };
    Kind kind;
    std::string message;  // names the service and account, never the secret

    std::string description() const { return message; }
};

// The error of one item, its sentence naming the item and the problem.
KeychainError keychainFailure(KeychainError::Kind kind, std::string_view service, std::string_view account,
                              const std::string& problem);

// A store of generic-password items, one per service and account: the desktop's Secret Service
// where one runs, else the file store below. Secrets appear in no message and no log line.
class KeychainItemStoring {
public:
    virtual ~KeychainItemStoring() = default;
    // The secret of the item; itemNotFound when there is none.
    virtual std::expected<std::string, KeychainError> find(std::string_view service, std::string_view account) const = 0;
    // Creates the item; duplicateItem when one exists (the existing one is kept).
    virtual std::expected<void, KeychainError> add(std::string_view service, std::string_view account,
                                                   ByteView secret) = 0;
    // Deletes the item; itemNotFound when there is none.
    virtual std::expected<void, KeychainError> remove(std::string_view service, std::string_view account) = 0;
    // Sets the item's secret: the existing item's value is replaced in place, or the item is
    // created. A reader sees the old or the new secret, never a mixture.
    virtual std::expected<void, KeychainError> replace(std::string_view service, std::string_view account,
                                                       ByteView secret) = 0;
};

// One text value in one item of the user's key store, named by a service and an account. Every
// operation goes to the store; nothing is kept here. The value never reaches a message or a log.
class KeychainStore {
public:
    KeychainStore(KeychainItemStoring& items, std::string service, std::string account)
        : items_(items), service_(std::move(service)), account_(std::move(account)) {}

    const std::string& service() const { return service_; }
    const std::string& account() const { return account_; }

    // The stored text; none when there is no item or its bytes are not UTF-8 (the next save
    // replaces it). Any other failure is the error.
    std::expected<std::optional<std::string>, KeychainError> load() const;
    // Replaces the item's value, or adds the item.
    std::expected<void, KeychainError> save(std::string_view text) const;
    // Deletes the item; deleting an item that does not exist succeeds.
    std::expected<void, KeychainError> remove() const;

private:
    KeychainItemStoring& items_;
    std::string service_;
    std::string account_;
};

// Generic-password items of the user, one per service and account. Each item is one file, 0600,
// in a folder of its own (0700) that must be kept apart from whatever the secrets protect: a key
// stored beside the file it authenticates would protect nothing.
//
// Items are created exclusively: the secret is written to a private temporary file which is then
// linked to the item's name, and the link fails when the name exists. So an item appears whole or
// not at all, and of two processes adding the same item at once one gets duplicateItem, reads the
// other's, and both end with the same secret. `replace` renames a complete private temporary file
// over the item instead. Secrets appear in no message and no log line.
class KeychainFileStore final : public KeychainItemStoring {
public:
    static constexpr std::size_t kMaxSecretBytes = 64 * 1024;

    explicit KeychainFileStore(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }

    // The secret of the item. itemNotFound when there is none. unreadable when the folder or the
    // file is not private to the user (a symbolic link, another owner, open to the group or others)
    // or is larger than kMaxSecretBytes.
    std::expected<std::string, KeychainError> find(std::string_view service, std::string_view account) const override;

    // Creates the item with the secret; duplicateItem when it exists (the existing one is kept).
    // Creates the folder (0700) when it is missing.
    std::expected<void, KeychainError> add(std::string_view service, std::string_view account, ByteView secret) override;

    // Deletes the item; itemNotFound when there is none.
    std::expected<void, KeychainError> remove(std::string_view service, std::string_view account) override;

    // Sets the item's secret (creating the folder and the item when missing) by an atomic rename;
    // unreadable when the folder is not private to the user.
    std::expected<void, KeychainError> replace(std::string_view service, std::string_view account,
                                               ByteView secret) override;

    // Where the item of this service and account lives (its name escapes both texts).
    std::expected<std::filesystem::path, KeychainError> itemPath(std::string_view service,
                                                                 std::string_view account) const;

private:
    // The item's path once the secret's size is checked and the folder exists.
    std::expected<std::filesystem::path, KeychainError> writablePath(std::string_view service, std::string_view account,
                                                                     ByteView secret) const;
    std::expected<void, KeychainError> checkFolder(std::string_view service, std::string_view account) const;

    std::filesystem::path folder_;
};

}  // namespace tandrel
