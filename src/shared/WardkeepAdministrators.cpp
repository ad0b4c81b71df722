/*
 * Answers who counts as an administrator and reads the two settings of the helper's configuration
 * that clients need. A group name is resolved to an id first, from the configuration or the
 * default list, and that id is then passed to the membership check. Lookups that fail end in
 * nullopt, false or an empty list, so a failure grants nothing beyond what root already has.
 */
#include "shared/WardkeepAdministrators.h"

#include <grp.h>
#include <sys/stat.h>
#include <pwd.h>

#include <algorithm>
#include <vector>

#include "base/Files.h"
#include "base/Json.h"

namespace tandrel {

// An empty name, a lookup error and an unknown group all give nullopt. The entry's strings point
// into the local buffer, so only the numeric id leaves the function.
std::optional<gid_t> wardkeepGroupId(const std::string& name) {
    struct group entry {};
    struct group* found = nullptr;
    std::vector<char> buffer(64 * 1024);
    if (name.empty() || ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return found->gr_gid;
}

std::optional<gid_t> wardkeepAdministratorGroup(const std::optional<std::string>& configured) {
    // A configured name that does not exist gives nullopt and does not fall back to the defaults,
    // so a misspelt group leaves only root served.
    if (configured) return wardkeepGroupId(*configured);
    for (std::string_view name : kWardkeepDefaultAdministratorGroups)
        if (auto gid = wardkeepGroupId(std::string(name))) return gid;
    return std::nullopt;
}

bool isWardkeepAdministrator(uid_t uid, std::optional<gid_t> group) {
    // Root is accepted before the group is looked at, so it is served even when no group exists.
    if (uid == 0) return true;
    if (!group) return false;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16 * 1024);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
    if (found->pw_gid == *group) return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // getgrouplist returns a negative value when the array is too small and sets count to the size
    // needed: with 100 groups the first call fails with count 100, the array grows from 64 to 100
    // and the second call succeeds.
    while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        // A failure that does not ask for more room would repeat forever, so it ends as not a
        // member.
        if (count <= static_cast<int>(groups.size())) return false;
        groups.resize(static_cast<std::size_t>(count));
    }
    // Drops the unused slots, which hold 0 and would otherwise match a group id of 0.
    groups.resize(static_cast<std::size_t>(count));
    return std::find(groups.begin(), groups.end(), *group) != groups.end();
}

std::optional<gid_t> configuredWardkeepAdministratorGroup(const std::filesystem::path& file) {
    GuardedReadOptions options;
    options.requireRegularFile = true;
    options.requireOwnedByUser = false;  // the helper's, read here only for a message
    options.refuseReadableByOthers = false;
    options.refuseWritableByOthers = true;
    options.maxBytes = 64 * 1024;
    if (auto bytes = guardedRead(file, options)) {
        auto parsed = parseJson(*bytes, 64 * 1024);
        // Only a string value counts as a configured group; an unreadable file, bad JSON or
        // another type falls through to the default groups.
        if (parsed && parsed->is_object() && parsed->contains("administratorGroup") &&
            (*parsed)["administratorGroup"].is_string())
            return wardkeepAdministratorGroup((*parsed)["administratorGroup"].get<std::string>());
    }
    return wardkeepAdministratorGroup(std::nullopt);
}

std::vector<std::filesystem::path> configuredWardkeepAnchorFiles(const std::filesystem::path& file) {
    GuardedReadOptions options;
    options.requireRegularFile = true;
    options.requireOwnedByUser = false;
    options.refuseReadableByOthers = false;
    options.refuseWritableByOthers = true;
    options.maxBytes = 64 * 1024;
    std::vector<std::filesystem::path> files;
    struct stat info {};
    // Only root's: a file anyone else could have written names no anchor.
    if (::lstat(file.c_str(), &info) != 0 || info.st_uid != 0) return files;
    auto bytes = guardedRead(file, options);
    if (!bytes) return files;
    auto parsed = parseJson(*bytes, 64 * 1024);
    if (!parsed || !parsed->is_object() || !parsed->contains("anchorFiles") || !(*parsed)["anchorFiles"].is_array())
        return files;
    // An unsuitable entry is skipped without discarding the others. lstat does not follow a final
    // symbolic link, so a link is not a regular file here and is left out.
    for (const auto& entry : (*parsed)["anchorFiles"]) {
        if (!entry.is_string()) continue;
        const std::filesystem::path path = entry.get<std::string>();
        if (path.is_absolute() && ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 &&
            (info.st_mode & (S_IWGRP | S_IWOTH)) == 0)
            files.push_back(path);
    }
    return files;
}

}  // namespace tandrel
