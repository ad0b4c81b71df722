#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// On Linux no process can be kept out of another process of the same user, so the helper serves
// only users who could already become root: root, and the members of one administrator group.
// The group is named in the helper's root-owned configuration ("administratorGroup"); without
// one it is the first of these that exists on the system.
inline constexpr std::string_view kWardkeepDefaultAdministratorGroups[] = {"sudo", "wheel", "admin"};

// The helper's root-owned configuration.
inline constexpr const char* kWardkeepConfigurationPath = "/etc/tandrel/wardkeep.json";

// What a user who is not an administrator is told where a feature needs the helper.
inline constexpr std::string_view kWardkeepAdministratorsOnly = "The helper serves administrators only";

// The group's id, when a group of that name exists.
std::optional<gid_t> wardkeepGroupId(const std::string& name);

// The named group, or the first default group that exists; nullopt when there is none (then
// only root is served).
std::optional<gid_t> wardkeepAdministratorGroup(const std::optional<std::string>& configured);

// Whether the user is root or, by the user database, a member of the group (as its primary
// group or one of its supplementary groups).
bool isWardkeepAdministrator(uid_t uid, std::optional<gid_t> group);

// The group a client expects the helper to serve: the one the helper's configuration at `file`
// names when the client can read it, else the default.
std::optional<gid_t> configuredWardkeepAdministratorGroup(const std::filesystem::path& file);

// The anchor files the helper's root-owned configuration at `file` names (a build's own anchor an
// administrator asked the helper to trust), each a root-owned file others cannot write; none when
// the file is not root's or names none.
std::vector<std::filesystem::path> configuredWardkeepAnchorFiles(const std::filesystem::path& file);

}  // namespace tandrel
