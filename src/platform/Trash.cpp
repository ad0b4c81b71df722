/*
 * Moves items into a trash folder by writing a record first and then renaming the item, undoing
 * the record when a later step fails. The home trash is prepared first, and its device is compared
 * with the item's to decide whether the volume's own trash is needed. A loop then tries names
 * until one is free in both info and files. Helpers report errno numbers, which become the user's
 * message only where trashItem returns.
 */
#include "platform/Trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

namespace tandrel {
namespace {

std::string quoted(const std::filesystem::path& item) { return "\u201C" + item.filename().string() + "\u201D"; }

TrashError failure(const std::filesystem::path& item, int error) {
    return TrashError{quoted(item) + " couldn\u2019t be moved to the Trash: " + std::strerror(error) + "."};
}

// A private folder of ours (0700), or an error number.
int ensurePrivateFolder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0) return 0;
    if (errno != EEXIST) return errno;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return errno;
    // lstat looks at the entry itself, so a symbolic link standing in the folder's place is
    // refused, as is a folder owned by another user.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return EACCES;
    return 0;
}

int ensureTrash(const std::filesystem::path& trash) {
    if (int error = ensurePrivateFolder(trash)) return error;
    if (int error = ensurePrivateFolder(trash / "files")) return error;
    return ensurePrivateFolder(trash / "info");
}

// The top of the volume that holds the path: the highest folder above it on the same device.
std::filesystem::path volumeTop(const std::filesystem::path& path, dev_t device) {
    std::filesystem::path top = path;
    // Climbs while the device stays the same: with a volume mounted at /mnt/usb, the path
    // /mnt/usb/docs/a.txt climbs to /mnt/usb and stops, because /mnt is on another device.
    for (std::filesystem::path parent = path.parent_path(); !parent.empty(); parent = parent.parent_path()) {
        struct stat info {};
        if (::stat(parent.c_str(), &info) != 0 || info.st_dev != device) break;
        top = parent;
        if (parent == parent.root_path()) break;
    }
    return top;
}

// "<stem>", "<stem> 2", "<stem> 3", ... with the extension kept.
std::string candidateName(const std::filesystem::path& name, int attempt) {
    if (attempt == 1) return name.string();
    // Only the last extension counts: "a.tar.gz" on attempt 2 becomes "a.tar 2.gz".
    return name.stem().string() + " " + std::to_string(attempt) + name.extension().string();
}

}  // namespace

FreedesktopTrash::FreedesktopTrash(std::filesystem::path homeTrash, std::function<double()> now)
    : homeTrash_(std::move(homeTrash)), now_(std::move(now)) {
    if (!now_) {
        now_ = [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
    }
}

std::optional<std::filesystem::path> FreedesktopTrash::homeTrashFolder(
    const std::map<std::string, std::string>& environment) {
    const auto data = environment.find("XDG_DATA_HOME");
    // An empty or relative value is treated as unset, and HOME is tried next.
    if (data != environment.end() && !data->second.empty() && data->second.front() == '/') {
        return std::filesystem::path(data->second) / "Trash";
    }
    const auto home = environment.find("HOME");
    if (home != environment.end() && !home->second.empty() && home->second.front() == '/') {
        return std::filesystem::path(home->second) / ".local/share/Trash";
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> FreedesktopTrash::homeTrashFolderOfCurrentUser() {
    std::map<std::string, std::string> environment;
    for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
        if (const char* value = std::getenv(name)) environment[name] = value;
    }
    return homeTrashFolder(environment);
}

std::string FreedesktopTrash::encodePath(const std::string& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           std::strchr("-_.!~*'()/", c) != nullptr;
        // strchr also matches the string's terminating zero, so a zero byte has to be excluded
        // here to be encoded as %00. Encoding goes byte by byte: a space becomes %20, and a UTF-8
        // é becomes %C3%A9.
        if (plain && c != 0) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0x0F];
        }
    }
    return encoded;
}

std::string FreedesktopTrash::trashInfo(const std::string& pathText, double deletedAt) {
    // Fractions of a second are dropped; the date is written in local time without a zone.
    const std::time_t seconds = static_cast<std::time_t>(deletedAt);
    std::tm local {};
    ::localtime_r(&seconds, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    return "[Trash Info]\nPath=" + encodePath(pathText) + "\nDeletionDate=" + date + "\n";
}

std::expected<std::filesystem::path, TrashError> FreedesktopTrash::trashItem(const std::filesystem::path& given) {
    const std::filesystem::path item = std::filesystem::absolute(given).lexically_normal();
    // A trailing slash leaves an empty filename, so "/a/b/" is taken as "/a/b".
    const std::filesystem::path itemPath = item.filename().empty() ? item.parent_path() : item;
    struct stat itemInfo {};
    if (::lstat(itemPath.c_str(), &itemInfo) != 0) return std::unexpected(failure(itemPath, errno));

    // The home trash when it is on the item's volume, else the volume's own trash.
    std::filesystem::path trash = homeTrash_;
    std::string recordedPath = itemPath.string();
    std::error_code parentError;
    std::filesystem::create_directories(trash.parent_path(), parentError);  // $XDG_DATA_HOME may not exist yet
    // The home trash must exist before its device can be read, so it is created even for items on
    // other volumes, and a failure here refuses those too. An error from creating the parent
    // folders is ignored above because it shows up here.
    if (int error = ensureTrash(trash)) return std::unexpected(failure(itemPath, error));
    struct stat trashInfoStat {};
    if (::stat((trash / "files").c_str(), &trashInfoStat) != 0) return std::unexpected(failure(itemPath, errno));
    // rename(2) works only within one file system, so differing devices call for the volume's own
    // trash.
    if (trashInfoStat.st_dev != itemInfo.st_dev) {
        const std::filesystem::path top = volumeTop(itemPath, itemInfo.st_dev);
        trash = top / (".Trash-" + std::to_string(::geteuid()));
        // A volume trash that may not be created or used is reported as a cross-device move, not
        // as a permission problem.
        if (int error = ensureTrash(trash)) return std::unexpected(failure(itemPath, error == EACCES ? EXDEV : error));
        // Relative to the volume top, so the record stays right if the volume is mounted
        // elsewhere: /mnt/usb/docs/a.txt is stored as docs/a.txt.
        recordedPath = itemPath.lexically_relative(top).string();
    }

    for (int attempt = 1; attempt < 10000; ++attempt) {
        const std::string name = candidateName(itemPath.filename(), attempt);
        const std::filesystem::path record = trash / "info" / (name + ".trashinfo");
        const std::filesystem::path destination = trash / "files" / name;
        // O_EXCL makes creating the record the claim on the name: of two movers only one succeeds,
        // and the other gets EEXIST and tries the next number.
        const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(failure(itemPath, errno));
        }
        struct stat existing {};
        // rename would silently replace an existing file here, so the claim is given up and the
        // next name tried.
        if (::lstat(destination.c_str(), &existing) == 0) {  // a leftover without its record
            ::close(fd);
            ::unlink(record.c_str());
            continue;
        }
        const std::string text = trashInfo(recordedPath, now_());
        // The record is complete and flushed before the item moves, so a trashed item can be
        // traced back to its old path. errno is saved next because close and unlink may change it.
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
        const int writeError = errno;
        ::close(fd);
        if (!written) {
            ::unlink(record.c_str());
            return std::unexpected(failure(itemPath, writeError));
        }
        // Renames a symbolic link itself, not its target. On failure the item is still in place,
        // so its record is removed.
        if (::rename(itemPath.c_str(), destination.c_str()) != 0) {
            const int renameError = errno;
            ::unlink(record.c_str());
            return std::unexpected(failure(itemPath, renameError));
        }
        return destination;
    }
    return std::unexpected(failure(itemPath, EEXIST));
}

}  // namespace tandrel
