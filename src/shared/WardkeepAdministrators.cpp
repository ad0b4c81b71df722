#include "shared/WardkeepAdministrators.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <vector>

#include "base/Files.h"
#include "base/Json.h"

namespace tandrel {

std::optional<gid_t> wardkeepGroupId(const std::string& name) {
    struct group entry {};
    struct group* found = nullptr;
    std::vector<char> buffer(64 * 1024);
    if (name.empty() || ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return found->gr_gid;
}

std::optional<gid_t> wardkeepAdministratorGroup(const std::optional<std::string>& configured) {
    if (configured) return wardkeepGroupId(*configured);
    for (std::string_view name : kWardkeepDefaultAdministratorGroups)
        if (auto gid = wardkeepGroupId(std::string(name))) return gid;
    return std::nullopt;
}

bool isWardkeepAdministrator(uid_t uid, std::optional<gid_t> group) {
    if (uid == 0) return true;
    if (!group) return false;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16 * 1024);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
    if (found->pw_gid == *group) return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size())) return false;
        groups.resize(static_cast<std::size_t>(count));
    }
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
        if (parsed && parsed->is_object() && parsed->contains("administratorGroup") &&
            (*parsed)["administratorGroup"].is_string())
            return wardkeepAdministratorGroup((*parsed)["administratorGroup"].get<std::string>());
    }
    return wardkeepAdministratorGroup(std::nullopt);
}

}  // namespace tandrel
