// Application-bundle mutations: the one file operation on an application bundle that the
// application, its self-update or the relauncher cannot do with their own rights.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "ThreadSet.h"
#include "Wardkeep.h"
#include "base/FileDescriptor.h"
#include "base/Uuid.h"

namespace tandrel {

namespace {

using Mutation = PrivilegedApplicationBundleMutation;

std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// The location a client's path names: absolute, standardised, every symbolic link resolved.
std::optional<std::string> resolvedLocation(const std::string& path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::error_code error;
    const std::filesystem::path location = std::filesystem::weakly_canonical(path, error);
    if (error) return std::nullopt;
    std::string text = location.generic_string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text.empty() || text.front() != '/') return std::nullopt;
    return text;
}

std::string nameOf(const std::string& location) { return location.substr(location.rfind('/') + 1); }

std::string parentOf(const std::string& location) {
    const auto slash = location.rfind('/');
    return slash == 0 ? std::string("/") : location.substr(0, slash);
}

std::string extensionOf(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// The folder, opened so that no symbolic link on its way is followed: a folder swapped for a
// link after the request was checked fails here instead of redirecting the operation.
FileDescriptor openFolderWithoutLinks(const std::string& folder) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    return FileDescriptor(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how)));
}

// Removes `name` in the folder with everything in it, never following a symbolic link (a link
// is removed as itself). Something already gone counts as removed.
bool removeTree(int folder, const char* name) {
    struct stat info {};
    if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (S_ISDIR(info.st_mode)) {
        const int fd = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        DIR* entries = ::fdopendir(fd);
        if (entries == nullptr) {
            ::close(fd);
            return false;
        }
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(entries)) {
            const std::string_view entryName = entry->d_name;
            if (entryName != "." && entryName != "..") names.emplace_back(entryName);
        }
        bool removed = true;
        for (const auto& entryName : names) removed = removeTree(::dirfd(entries), entryName.c_str()) && removed;
        ::closedir(entries);
        if (!removed) return false;
        return ::unlinkat(folder, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
    }
    return ::unlinkat(folder, name, 0) == 0 || errno == ENOENT;
}

// Moves without replacing: a destination that exists (a bundle, a file, an empty folder) fails.
bool moveItem(const std::string& from, const std::string& to) {
    const FileDescriptor fromFolder = openFolderWithoutLinks(parentOf(from));
    const FileDescriptor toFolder = openFolderWithoutLinks(parentOf(to));
    if (!fromFolder.valid() || !toFolder.valid()) return false;
    return ::renameat2(fromFolder.get(), nameOf(from).c_str(), toFolder.get(), nameOf(to).c_str(), RENAME_NOREPLACE) == 0;
}

// Removes the location when something is there; nothing there is success.
bool removeItemIfPresent(const std::string& location) {
    struct stat info {};
    if (::lstat(location.c_str(), &info) != 0 && errno == ENOENT) return true;
    const FileDescriptor folder = openFolderWithoutLinks(parentOf(location));
    if (!folder.valid()) return false;
    return removeTree(folder.get(), nameOf(location).c_str());
}

bool isExistingFolder(const std::string& location) {
    struct stat info {};
    return ::lstat(location.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

void Wardkeep::performApplicationBundleMutation(std::string requestData, MutationReply reply) {
    auto self = shared_from_this();
    try {
        commandThreads_.spawn([self, requestData, reply] { self->applyApplicationBundleMutation(requestData, reply); });
    } catch (const std::system_error&) {
        // No worker to hand it to: the request is done on the connection's own thread.
        applyApplicationBundleMutation(requestData, std::move(reply));
    }
}

void Wardkeep::applyApplicationBundleMutation(const std::string& requestData, MutationReply reply) {
    auto reject = [&] { reply(78, std::string(kMutationRejected)); };
    if (requestData.size() > PrivilegedApplicationBundleRequest::maximumEncodedBytes) return reject();
    auto request = PrivilegedApplicationBundleRequest::decodeJSON(requestData);
    if (!request || request->protocolVersion != PrivilegedApplicationBundleRequest::currentProtocolVersion) return reject();
    const auto locations = validateApplicationBundleRequest(*request);
    if (!locations) return reject();
    const auto& [first, second] = *locations;
    auto done = [&](bool succeeded) {
        if (succeeded) reply(0, "");
        else reply(1, std::string(kMutationFailed));
    };
    switch (request->mutation) {
        case Mutation::stage:
            return runStagingProcess(layout_.dittoPath, {first, second}, std::move(reply));
        case Mutation::removeAcceptedQuarantine:
            return runStagingProcess(layout_.xattrPath, {"-dr", "com.apple.quarantine", first}, std::move(reply));
        case Mutation::backupInstalled:
        case Mutation::promoteStaged:
        case Mutation::restoreBackup:
            return done(moveItem(first, second));
        case Mutation::removeStaging:
        case Mutation::removePriorBackup:
        case Mutation::removeFailedTarget:
            return done(removeItemIfPresent(first));
    }
}

std::optional<std::pair<std::string, std::string>> Wardkeep::validateApplicationBundleRequest(
    const PrivilegedApplicationBundleRequest& request) const {
    const auto source = resolvedLocation(request.sourcePath);
    if (!source || asciiLower(extensionOf(nameOf(*source))) != "app") return std::nullopt;
    std::optional<std::string> related;
    if (request.relatedPath) {
        related = resolvedLocation(*request.relatedPath);
        if (!related) return std::nullopt;
    }
    const std::string& S = *source;
    const std::string folder = parentOf(S);
    const std::string sourceName = nameOf(S);
    const bool sourceIsStaging = sourceName.starts_with(kStagingPrefix);
    auto sameFolder = [&] { return related && parentOf(*related) == folder; };
    using ApplicationBundleBackupPolicy::isBackup;

    bool admitted = false;
    switch (request.mutation) {
        case Mutation::stage:
            admitted = related && parentOf(*related) != S && nameOf(*related).starts_with(kStagingPrefix) &&
                       asciiLower(extensionOf(nameOf(*related))) == "app";
            break;
        case Mutation::backupInstalled:
            admitted = sameFolder() && isBackup(*related, S);
            break;
        case Mutation::promoteStaged:
            admitted = related && sourceIsStaging && sameFolder() && !nameOf(*related).starts_with(".") &&
                       asciiLower(extensionOf(nameOf(*related))) == "app";
            break;
        case Mutation::restoreBackup:
        case Mutation::removePriorBackup:
            admitted = sameFolder() && isBackup(S, *related);
            break;
        case Mutation::removeStaging:
            admitted = !related && sourceIsStaging;
            break;
        case Mutation::removeFailedTarget:
            // The failed replacement goes only while its backup is really there.
            admitted = sameFolder() && isBackup(*related, S) && isExistingFolder(*related);
            break;
        case Mutation::removeAcceptedQuarantine:
            admitted = !related && !sourceName.starts_with(".");
            break;
    }
    if (!admitted) return std::nullopt;

    // Whatever is changed lies inside an application folder: the copy's destination, or the
    // source (the related location of the other kinds shares its folder).
    const std::string& changed = request.mutation == Mutation::stage ? *related : S;
    bool inside = false;
    for (const std::string& root : layout_.applicationRoots) {
        const auto folderOfRoot = resolvedLocation(root);
        if (!folderOfRoot) continue;
        const std::string prefix = *folderOfRoot == "/" ? std::string("/") : *folderOfRoot + "/";
        if (changed.starts_with(prefix) && changed.size() > prefix.size()) inside = true;
    }
    if (!inside) return std::nullopt;
    return std::pair{S, related ? *related : S};
}

void Wardkeep::runStagingProcess(const std::string& toolPath, const std::vector<std::string>& arguments,
                                 MutationReply reply) {
    const std::map<std::string, std::string> environment{
        {"LANG", "C"}, {"LC_ALL", "C"}, {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
    runProcess("bundle-semantic-" + asciiLower(Uuid::random().text()), toolPath, arguments, environment, std::nullopt,
               [reply = std::move(reply)](std::int32_t status, std::string, std::string) {
                   reply(status, status == 0 ? std::string() : std::string(kStagingFailed));
               });
}

}  // namespace tandrel
