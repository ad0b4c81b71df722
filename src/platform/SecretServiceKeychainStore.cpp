/*
 * Keeps keychain secrets in the desktop's Secret Service through libsecret, with a folder of files
 * as the second place. The service store writes a secret as hex text under two attributes and
 * reads it back, and it reports an error rather than unlock a locked collection. The desktop store
 * asks the files first, then the service, and falls back to the files when the service cannot give
 * a final answer. A service failure sets a flag that nothing here clears, and from then on the
 * desktop store works with the files alone.
 */
#include "platform/SecretServiceKeychainStore.h"

#include <libsecret/secret.h>

#include <cstring>

#include "base/Log.h"

namespace tandrel {

namespace {

// With SECRET_SCHEMA_NONE the schema name is part of the match, so items stored under another
// schema are not found even with equal attributes. Changing the name or the attribute names would
// therefore leave items already stored out of reach. The null name ends the attribute list.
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
    // The text is copied before the error is freed. A null error gives the fallback text, which
    // covers a call that failed without setting one.
    std::string message = error != nullptr && error->message != nullptr ? error->message : "the Secret Service failed";
    if (error != nullptr) g_error_free(error);
    return message;
}

// The returned string is empty and carries nothing; callers test only for the error. A NUL must be
// refused because the names go to libsecret as C strings, where "a", NUL, "b" would be cut to "a"
// and match a different item.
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

// The service's items with these two attributes, found without unlocking anything: an item of a
// locked collection comes back locked and without its secret. An error names what failed.
struct FoundItems {
    // Owns the list and one reference on each item, so a caller may return early from its loop. A
    // null list, meaning no match, is fine to free. A copy of this struct would free the same list
    // twice, which is why it is passed by reference.
    GList* items = nullptr;
    ~FoundItems() { g_list_free_full(items, g_object_unref); }
};

std::expected<void, std::string> search(SecretService* service, const std::string& serviceText,
                                        const std::string& accountText, FoundItems& found) {
    GHashTable* attributes = secret_attributes_build(&schema(), "service", serviceText.c_str(), "account",
                                                     accountText.c_str(), nullptr);
    GError* error = nullptr;
    // SECRET_SEARCH_ALL asks for every match instead of just one, since several collections can
    // hold the same attributes. The unlock flag is left out, which keeps the search from
    // prompting.
    found.items = secret_service_search_sync(
        service, &schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
    // Released before the error is looked at, so both outcomes free the table.
    g_hash_table_unref(attributes);
    if (error != nullptr) return std::unexpected(messageOf(error));
    return {};
}

// Holds the one reference that secret_value_new or secret_item_get_secret hands over. The value
// may be null.
struct ValueOwner {
    SecretValue* value;
    ~ValueOwner() {
        if (value != nullptr) secret_value_unref(value);
    }
};

// The default collection, when it exists and is unlocked: the only place an item is written, since
// creating or unlocking a collection would put a password prompt in front of the user.
struct CollectionOwner {
    SecretCollection* collection = nullptr;
    ~CollectionOwner() {
        if (collection != nullptr) g_object_unref(collection);
    }
};

// The error kind chosen here steers the desktop store: needsUserInteraction sends this one write
// to the files and keeps the service in use, while writeFailed makes it give up the service.
std::expected<void, KeychainError> openDefaultCollection(SecretService* service, std::string_view serviceName,
                                                         std::string_view account, CollectionOwner& owner) {
    GError* error = nullptr;
    owner.collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (error != nullptr)
        return std::unexpected(
            keychainFailure(KeychainError::Kind::writeFailed, serviceName, account, messageOf(error)));
    // A missing alias comes back as null without an error, so it needs its own test after the
    // error check.
    if (owner.collection == nullptr)
        return std::unexpected(keychainFailure(KeychainError::Kind::needsUserInteraction, serviceName, account,
                                               "the desktop keyring has no default collection yet"));
    if (secret_collection_get_locked(owner.collection))
        return std::unexpected(keychainFailure(KeychainError::Kind::needsUserInteraction, serviceName, account,
                                               "the desktop keyring's default collection is locked"));
    return {};
}

}  // namespace

// Takes over the caller's reference without adding one; the destructor releases it.
SecretServiceKeychainStore::SecretServiceKeychainStore(SecretService* service) : service_(service) {}

SecretServiceKeychainStore::~SecretServiceKeychainStore() {
    if (service_ != nullptr) g_object_unref(service_);
}

// Gives null instead of an error when no session can be opened, and the desktop store accepts null
// as "files only".
std::unique_ptr<SecretServiceKeychainStore> SecretServiceKeychainStore::connect() {
    // Opening a session answers only when a service runs; it asks the user nothing.
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (error != nullptr || service == nullptr) {
        if (error != nullptr) g_error_free(error);
        if (service != nullptr) g_object_unref(service);
        return nullptr;
    }
    return std::unique_ptr<SecretServiceKeychainStore>(new SecretServiceKeychainStore(service));
}

// Returns the first unlocked match. A locked match is only noted, so with a locked item followed
// by an unlocked one the second one's secret is returned. An unlocked item whose value cannot be
// decoded ends the search as unreadable, even if more items follow.
std::expected<std::string, KeychainError> SecretServiceKeychainStore::find(std::string_view service,
                                                                           std::string_view account) const {
    if (auto checked = checkedName(service, account); !checked) return std::unexpected(checked.error());
    FoundItems found;
    if (auto searched = search(service_, std::string(service), std::string(account), found); !searched)
        return std::unexpected(keychainFailure(KeychainError::Kind::unreadable, service, account, searched.error()));
    bool locked = false;
    for (GList* entry = found.items; entry != nullptr; entry = entry->next) {
        auto* item = static_cast<SecretItem*>(entry->data);
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        // The text belongs to the value and is valid only while this owner lives, so decoding has
        // to happen inside the loop body. libsecret gives null text for a content type other than
        // "text/plain".
        ValueOwner value{secret_item_get_secret(item)};
        const gchar* text = value.value != nullptr ? secret_value_get_text(value.value) : nullptr;
        if (text == nullptr)
            return std::unexpected(
                keychainFailure(KeychainError::Kind::unreadable, service, account, "the stored value is not ours"));
        auto bytes = fromHex(text);
        if (!bytes)
            return std::unexpected(
                keychainFailure(KeychainError::Kind::unreadable, service, account, "the stored value is not ours"));
        return std::string(bytes->begin(), bytes->end());
    }
    // Reached only when no unlocked item matched. Telling locked apart from absent matters to add,
    // which writes only after itemNotFound.
    if (locked)
        return std::unexpected(keychainFailure(KeychainError::Kind::needsUserInteraction, service, account,
                                               "the keyring that holds it is locked"));
    return std::unexpected(keychainFailure(KeychainError::Kind::itemNotFound, service, account, {}));
}

// Stores the secret in the open default collection (an item there with the same attributes is
// replaced in place) and reads it back: false when another value was read back.
std::expected<bool, KeychainError> SecretServiceKeychainStore::store(std::string_view service,
                                                                     std::string_view account, ByteView secret) {
    // Measured on the raw bytes, before hex doubles the length; a secret of exactly the limit
    // passes.
    if (secret.size() > KeychainFileStore::kMaxSecretBytes)
        return std::unexpected(
            keychainFailure(KeychainError::Kind::writeFailed, service, account, "the secret is too large"));
    CollectionOwner collection;
    if (auto opened = openDefaultCollection(service_, service, account, collection); !opened)
        return std::unexpected(opened.error());
    // Hex lets arbitrary bytes, NUL included, travel as plain text: the two bytes of "hi" become
    // "6869", which find decodes again.
    std::string hex = toHex(secret);
    const std::string serviceText(service);
    const std::string accountText(account);
    const std::string label = "Tandrel: " + serviceText;
    GHashTable* attributes = secret_attributes_build(&schema(), "service", serviceText.c_str(), "account",
                                                     accountText.c_str(), nullptr);
    // secret_value_new copies the text, so the buffer is overwritten only after this call; the
    // other way round, zeros would be stored.
    ValueOwner value{secret_value_new(hex.c_str(), static_cast<gssize>(hex.size()), "text/plain")};
    std::memset(hex.data(), 0, hex.size());
    GError* error = nullptr;
    SecretItem* item = secret_item_create_sync(collection.collection, &schema(), attributes, label.c_str(), value.value,
                                               SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
    g_hash_table_unref(attributes);
    if (item != nullptr) g_object_unref(item);
    // An item that is null without an error also counts as a failure, and messageOf then supplies
    // its fallback text.
    if (item == nullptr || error != nullptr)
        return std::unexpected(keychainFailure(KeychainError::Kind::writeFailed, service, account, messageOf(error)));
    // find looks through all collections and takes the first unlocked match, so the value read
    // back may come from another item than the one just written. That gives false, not an error,
    // and add and replace each decide what it means.
    auto readBack = find(service, account);
    if (!readBack) return std::unexpected(readBack.error());
    // Sizes are compared first so that memcmp stays within both buffers.
    return readBack->size() == secret.size() && std::memcmp(readBack->data(), secret.data(), secret.size()) == 0;
}

// The names are checked by the find call, before anything is written.
std::expected<void, KeychainError> SecretServiceKeychainStore::add(std::string_view service, std::string_view account,
                                                                   ByteView secret) {
    auto existing = find(service, account);
    if (existing) return std::unexpected(keychainFailure(KeychainError::Kind::duplicateItem, service, account, {}));
    // Only itemNotFound allows the write. A locked match may be the very item being added, so its
    // error is passed on.
    if (existing.error().kind != KeychainError::Kind::itemNotFound) return std::unexpected(existing.error());
    auto stored = store(service, account, secret);
    if (!stored) return std::unexpected(stored.error());
    // Another writer's value read back: it got there first.
    if (!*stored) return std::unexpected(keychainFailure(KeychainError::Kind::duplicateItem, service, account, {}));
    return {};
}

// There is no search for an existing item first, so an absent one is created. The names must be
// checked here because store itself reaches that check only in its read-back, after the write.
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

// Deletes every match, not just the one find would return, since any left over would be found next
// time.
std::expected<void, KeychainError> SecretServiceKeychainStore::remove(std::string_view service,
                                                                      std::string_view account) {
    if (auto checked = checkedName(service, account); !checked) return std::unexpected(checked.error());
    FoundItems found;
    if (auto searched = search(service_, std::string(service), std::string(account), found); !searched)
        return std::unexpected(keychainFailure(KeychainError::Kind::writeFailed, service, account, searched.error()));
    // A search without matches is a success with a null list, so absence has to be turned into an
    // error here; the desktop store's remove relies on this kind.
    if (found.items == nullptr)
        return std::unexpected(keychainFailure(KeychainError::Kind::itemNotFound, service, account, {}));
    for (GList* entry = found.items; entry != nullptr; entry = entry->next) {
        auto* item = static_cast<SecretItem*>(entry->data);
        // Deleting from a locked collection would ask to unlock it first.
        if (secret_item_get_locked(item))
            return std::unexpected(keychainFailure(KeychainError::Kind::needsUserInteraction, service, account,
                                                   "the keyring that holds it is locked"));
        GError* error = nullptr;
        if (!secret_item_delete_sync(item, nullptr, &error) || error != nullptr)
            return std::unexpected(
                keychainFailure(KeychainError::Kind::writeFailed, service, account, messageOf(error)));
    }
    return {};
}

DesktopKeychainStore::DesktopKeychainStore(std::unique_ptr<SecretServiceKeychainStore> secretService,
                                           std::filesystem::path fileStoreFolder)
    : secretService_(std::move(secretService)), files_(std::move(fileStoreFolder)) {}

// Null when no service was connected or after one has failed, so callers test the pointer before
// each use. The store keeps ownership.
SecretServiceKeychainStore* DesktopKeychainStore::usableService() const {
    return serviceFailed_.load() ? nullptr : secretService_.get();
}

// True means the error is final and goes to the caller; false sends most callers on to the files.
// It also has a side effect: unreadable and writeFailed mark the service as failed for all later
// calls.
bool DesktopKeychainStore::isServiceAnswer(const KeychainError& error) const {
    switch (error.kind) {
        case KeychainError::Kind::itemNotFound:
        case KeychainError::Kind::duplicateItem:
        case KeychainError::Kind::invalidName:
            return true;
        case KeychainError::Kind::needsUserInteraction:
            return false;  // the folder stands in; the service stays in use for what it can reach
        case KeychainError::Kind::unreadable:
        case KeychainError::Kind::writeFailed:
            break;
    }
    // exchange returns the earlier value, so only the first failure is logged, even when several
    // threads fail at once.
    if (!serviceFailed_.exchange(true))
        writeLog("The desktop Secret Service failed; the private key folder serves for the rest of this session: " +
                     error.description(),
                 UpdateLogLevel::error, "Keychain");
    return false;
}

// The files come first because a write lands there whenever the service is out of reach, and that
// item must still be the one found once the service can be reached again. A file error other than
// itemNotFound is returned, not hidden by asking the service.
std::expected<std::string, KeychainError> DesktopKeychainStore::find(std::string_view service,
                                                                     std::string_view account) const {
    auto file = files_.find(service, account);
    if (file || file.error().kind != KeychainError::Kind::itemNotFound) return file;
    if (SecretServiceKeychainStore* secrets = usableService()) {
        auto held = secrets->find(service, account);
        if (held || isServiceAnswer(held.error())) return held;
    }
    // This is the files' itemNotFound, which the caller also gets when the service was locked or
    // has failed.
    return file;
}

// An item in the files counts as a duplicate even if the service has none. Only when neither gives
// a final answer does the secret go to the files.
std::expected<void, KeychainError> DesktopKeychainStore::add(std::string_view service, std::string_view account,
                                                             ByteView secret) {
    auto file = files_.find(service, account);
    if (file) return std::unexpected(keychainFailure(KeychainError::Kind::duplicateItem, service, account, {}));
    if (file.error().kind != KeychainError::Kind::itemNotFound) return std::unexpected(file.error());
    if (SecretServiceKeychainStore* secrets = usableService()) {
        auto added = secrets->add(service, account, secret);
        if (added || isServiceAnswer(added.error())) return added;
    }
    return files_.add(service, account, secret);
}

// An item is updated where it already lives. If a file holds it, writing the new value to the
// service would have no visible effect, since find would go on returning the file's old one.
std::expected<void, KeychainError> DesktopKeychainStore::replace(std::string_view service, std::string_view account,
                                                                 ByteView secret) {
    auto file = files_.find(service, account);
    if (file || file.error().kind != KeychainError::Kind::itemNotFound) return files_.replace(service, account, secret);
    if (SecretServiceKeychainStore* secrets = usableService()) {
        auto replaced = secrets->replace(service, account, secret);
        if (replaced || isServiceAnswer(replaced.error())) return replaced;
    }
    return files_.replace(service, account, secret);
}

// Clears both places, because a copy left in either would turn up in the next find. itemNotFound
// from the files is therefore no reason to stop.
std::expected<void, KeychainError> DesktopKeychainStore::remove(std::string_view service, std::string_view account) {
    auto file = files_.remove(service, account);
    if (!file && file.error().kind != KeychainError::Kind::itemNotFound) return file;
    if (SecretServiceKeychainStore* secrets = usableService()) {
        auto removed = secrets->remove(service, account);
        if (removed) return removed;
        // An item the service still holds but could not delete without a prompt is not gone.
        if (removed.error().kind != KeychainError::Kind::itemNotFound) {
            // Called for its side effect alone, the failure flag and the log line; the error is
            // returned whatever it answers.
            isServiceAnswer(removed.error());
            return removed;
        }
    }
    // The service held nothing or is not in use, so the files' result decides: success if a file
    // was deleted, otherwise itemNotFound.
    return file;
}

// Asks in the same order as find, so it names the place find would read from. An error of whatever
// kind counts as not held, so an item in a locked keyring gives none, and a service error here
// does not set the failure flag.
KeychainHolder DesktopKeychainStore::holder(std::string_view service, std::string_view account) const {
    if (files_.find(service, account)) return KeychainHolder::fileStore;
    if (SecretServiceKeychainStore* secrets = usableService(); secrets != nullptr && secrets->find(service, account))
        return KeychainHolder::secretService;
    return KeychainHolder::none;
}

UserKeychain openUserKeychain(const std::filesystem::path& fileStoreFolder) {
    auto secretService = SecretServiceKeychainStore::connect();
    // Must be noted before the move below, which leaves the pointer null.
    const bool answered = secretService != nullptr;
    return UserKeychain{std::make_unique<DesktopKeychainStore>(std::move(secretService), fileStoreFolder), answered};
}

}  // namespace tandrel
