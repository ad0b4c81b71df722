/*
 * Keeps each secret as one file in a private folder, with the service and account encoded in the
 * file name. Each file operation first turns the two names into a path, and the storing ones then
 * check the size and create the folder. Adding links a finished temporary file into place and so
 * fails on an existing item, while replacing overwrites it. KeychainStore sits on top with one
 * service and account of its own, and treats a missing item as a normal state rather than an
 * error.
 */
#include "platform/KeychainStore.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Files.h"
#include "base/Text.h"
#include "base/Url.h"

namespace tandrel {

namespace {

// Applies to the encoded file name, not to the names as the caller gave them.
constexpr std::size_t kMaxNameBytes = 255;

std::string itemLabel(std::string_view service, std::string_view account) {
    return "the keychain item \u201C" + std::string(service) + "\u201D / \u201C" + std::string(account) + "\u201D";
}

// write(2) may take fewer bytes than asked, so the loop goes on from where the last call stopped.
// An interrupting signal is not a failure; after any other error, errno still holds the cause for
// the caller.
bool writeAll(int fd, ByteView bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<std::size_t>(count);
    }
    return true;
}

}  // namespace

// The problem text is set inside a sentence and the full stop is added here, so it should be a
// fragment. It is ignored for itemNotFound and duplicateItem, where callers pass an empty one.
KeychainError keychainFailure(KeychainError::Kind kind, std::string_view service, std::string_view account,
                      const std::string& problem) {
    std::string message;
    switch (kind) {
        case KeychainError::Kind::itemNotFound: message = "There is no " + itemLabel(service, account) + "."; break;
        case KeychainError::Kind::duplicateItem:
            message = itemLabel(service, account) + " exists already. Nothing was changed.";
            break;
        case KeychainError::Kind::invalidName:
            message = "The service or account name is not usable: " + problem + ". Nothing was stored.";
            break;
        case KeychainError::Kind::unreadable:
            message = "Could not read " + itemLabel(service, account) + ": " + problem + ".";
            break;
        case KeychainError::Kind::writeFailed:
            message = "Could not store " + itemLabel(service, account) + ": " + problem + ". Nothing was stored.";
            break;
        case KeychainError::Kind::needsUserInteraction:
            message = "Could not reach " + itemLabel(service, account) + " without a password prompt: " + problem + ".";
            break;
    }
    // A message may open with the item label, which starts in lower case: "the keychain item"
    // becomes "The keychain item".
    if (!message.empty()) message[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(message[0])));
    return KeychainError{kind, std::move(message)};
}


KeychainFileStore::KeychainFileStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::expected<std::filesystem::path, KeychainError> KeychainFileStore::itemPath(std::string_view service,
                                                                            std::string_view account) const {
    if (service.empty() || account.empty())
        return std::unexpected(keychainFailure(KeychainError::Kind::invalidName, service, account, "it is empty"));
    if (service.find('\0') != std::string_view::npos || account.find('\0') != std::string_view::npos)
        return std::unexpected(keychainFailure(KeychainError::Kind::invalidName, service, account, "it holds a NUL character"));
    // "@" is escaped inside both parts, so the name tells them apart; temporary files never hold it.
    std::string name = Url::percentEncodeQueryValue(service) + "@" + Url::percentEncodeQueryValue(account);
    // Escapes count towards the limit: an "@" becomes the three bytes %40, so a service of 100 of
    // them already takes 300 and is refused.
    if (name.size() > kMaxNameBytes)
        return std::unexpected(keychainFailure(KeychainError::Kind::invalidName, service, account, "it is too long"));
    return folder_ / name;
}

// Refuses a folder that other users could read or fill. An absent folder simply holds no items, so
// it gives itemNotFound; every other fault is reported as unreadable.
std::expected<void, KeychainError> KeychainFileStore::checkFolder(std::string_view service,
                                                              std::string_view account) const {
    struct stat info {};
    // lstat does not follow links, so a link that points to a folder fails the directory test
    // below.
    if (::lstat(folder_.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::unexpected(keychainFailure(KeychainError::Kind::itemNotFound, service, account, {}));
        return std::unexpected(keychainFailure(KeychainError::Kind::unreadable, service, account, std::strerror(errno)));
    }
    if (!S_ISDIR(info.st_mode))
        return std::unexpected(keychainFailure(KeychainError::Kind::unreadable, service, account, "its folder is not a folder"));
    if (info.st_uid != ::geteuid())
        return std::unexpected(
            keychainFailure(KeychainError::Kind::unreadable, service, account, "its folder belongs to another user"));
    // The mask covers the group and other bits: 0700 & 077 is 0 and passes, while 0750 & 077 is
    // 050 and is refused.
    if ((info.st_mode & 077) != 0)
        return std::unexpected(
            keychainFailure(KeychainError::Kind::unreadable, service, account, "its folder is open to other users"));
    return {};
}

std::expected<std::string, KeychainError> KeychainFileStore::find(std::string_view service,
                                                              std::string_view account) const {
    auto path = itemPath(service, account);
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto folder = checkFolder(service, account); !folder) return std::unexpected(std::move(folder.error()));

    GuardedReadOptions options;
    options.maxBytes = kMaxSecretBytes;
    auto bytes = guardedRead(*path, options);
    if (!bytes) {
        // Absence is kept apart from the other read errors because KeychainStore::load() turns it
        // into an empty result; a read fault must not look like a missing item.
        if (bytes.error().kind == FileError::Kind::notFound)
            return std::unexpected(keychainFailure(KeychainError::Kind::itemNotFound, service, account, {}));
        return std::unexpected(keychainFailure(KeychainError::Kind::unreadable, service, account, bytes.error().description()));
    }
    return std::move(*bytes);
}

// The shared first step of add() and replace(). The name and the size are checked before the
// folder is created, so a call refused for either leaves no new folder behind.
std::expected<std::filesystem::path, KeychainError> KeychainFileStore::writablePath(std::string_view service,
                                                                                  std::string_view account,
                                                                                  ByteView secret) const {
    auto path = itemPath(service, account);
    if (!path) return std::unexpected(std::move(path.error()));
    if (secret.size() > kMaxSecretBytes)
        return std::unexpected(keychainFailure(KeychainError::Kind::writeFailed, service, account, "the secret is too large"));
    if (auto created = createPrivateFolder(folder_); !created)
        return std::unexpected(keychainFailure(KeychainError::Kind::writeFailed, service, account, created.error().description()));
    return path;
}

// Creates the item only when its name is free. The order matters: fill, flush and close the
// temporary file, and only then link it to the item's name.
std::expected<void, KeychainError> KeychainFileStore::add(std::string_view service, std::string_view account,
                                                      ByteView secret) {
    auto path = writablePath(service, account, secret);
    if (!path) return std::unexpected(std::move(path.error()));

    // Write the whole secret under a private temporary name first, so that the item's name never
    // shows a partly written secret to a reader in another process.
    std::filesystem::path temporary;
    int fd = -1;
    // O_EXCL refuses a name that exists, so a clash of random names shows up as EEXIST and draws a
    // new one, up to eight attempts. Any other error ends the loop at once, with errno left for
    // the message.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temporary = folder_ / (".tmp-" + toHex(secureRandomBytes(8)));
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0)
        return std::unexpected(keychainFailure(KeychainError::Kind::writeFailed, service, account, std::strerror(errno)));

    // The umask can cut the mode given to open, so fchmod sets it exactly. The fsync comes before
    // the link so that the item's name is not given to data that is still only in memory. The
    // first step that fails stops the chain.
    const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, secret) && ::fsync(fd) == 0;
    // Saved at once because close() may set errno itself.
    const int writeErrno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(temporary.c_str());
        return std::unexpected(keychainFailure(KeychainError::Kind::writeFailed, service, account,
                                       std::strerror(written ? errno : writeErrno)));
    }

    // link(2) fails with EEXIST when the name is taken: exclusive creation of a complete file.
    const int linked = ::link(temporary.c_str(), path->c_str());
    // Saved because the unlink below may change errno. That unlink drops only the temporary name;
    // after a successful link the file lives on under the item's name.
    const int linkErrno = errno;
    ::unlink(temporary.c_str());
    if (linked != 0) {
        if (linkErrno == EEXIST)
            return std::unexpected(keychainFailure(KeychainError::Kind::duplicateItem, service, account, {}));
        return std::unexpected(keychainFailure(KeychainError::Kind::writeFailed, service, account, std::strerror(linkErrno)));
    }
    flushFolder(folder_);
    return {};
}

std::expected<void, KeychainError> KeychainFileStore::remove(std::string_view service, std::string_view account) {
    auto path = itemPath(service, account);
    if (!path) return std::unexpected(std::move(path.error()));
    if (::unlink(path->c_str()) != 0) {
        // ENOENT covers a missing folder as well as a missing file, so both are reported as
        // itemNotFound.
        if (errno == ENOENT) return std::unexpected(keychainFailure(KeychainError::Kind::itemNotFound, service, account, {}));
        return std::unexpected(keychainFailure(KeychainError::Kind::writeFailed, service, account, std::strerror(errno)));
    }
    flushFolder(folder_);
    return {};
}

// Unlike add(), this does not treat an existing item as a duplicate.
std::expected<void, KeychainError> KeychainFileStore::replace(std::string_view service, std::string_view account,
                                                          ByteView secret) {
    auto path = writablePath(service, account, secret);
    if (!path) return std::unexpected(std::move(path.error()));
    // Has to follow writablePath(), which creates the folder. The other way round, the first save
    // into a new folder would fail with itemNotFound.
    if (auto folder = checkFolder(service, account); !folder) return std::unexpected(std::move(folder.error()));
    if (auto written = atomicWrite(*path, secret.text(), 0600); !written)
        return std::unexpected(keychainFailure(KeychainError::Kind::writeFailed, service, account, written.error().description()));
    return {};
}

// An empty optional means there is no usable text: the item is missing, or its bytes are not valid
// UTF-8. Other failures stay errors, so a caller can tell an unreadable item from an absent one.
std::expected<std::optional<std::string>, KeychainError> KeychainStore::load() const {
    auto found = items_.find(service_, account_);
    if (!found) {
        if (found.error().kind == KeychainError::Kind::itemNotFound) return std::nullopt;
        return std::unexpected(std::move(found.error()));
    }
    if (!isValidUTF8(*found)) return std::nullopt;
    return std::optional<std::string>(std::move(*found));
}

// Goes through replace(), so saving again overwrites the old text instead of failing with
// duplicateItem.
std::expected<void, KeychainError> KeychainStore::save(std::string_view text) const {
    return items_.replace(service_, account_, text);
}

// Removing an absent item succeeds, since the wanted state already holds; a second call is
// therefore harmless.
std::expected<void, KeychainError> KeychainStore::remove() const {
    auto removed = items_.remove(service_, account_);
    if (!removed && removed.error().kind != KeychainError::Kind::itemNotFound) return removed;
    return {};
}

}  // namespace tandrel
