/*
 * Derives the program's per-user folders from environment variables, with defaults below the home
 * folder. The variables travel in a map, so a caller can supply its own set. fromEnvironment runs
 * locate first and creates the temporary folder only once every path is known, so an unknown home
 * folder leaves the disk untouched. homeFolder, homebrewRoot and configurationFolder read the
 * process's environment directly and fall back to a default instead of reporting an error.
 */
#include "platform/Paths.h"

#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace tandrel {

namespace {

constexpr const char* kFolderName = "Tandrel";

// An XDG location counts only when set to an absolute path.
std::optional<std::filesystem::path> absoluteVariable(const std::map<std::string, std::string>& environment,
                                                      const std::string& name) {
    auto found = environment.find(name);
    if (found == environment.end() || found->second.empty()) return std::nullopt;
    std::filesystem::path value(found->second);
    if (!value.is_absolute()) return std::nullopt;
    return value;
}

std::expected<std::filesystem::path, FileError> homeFolderIn(const std::map<std::string, std::string>& environment) {
    if (auto home = absoluteVariable(environment, "HOME")) return *home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, leaving result null, so both are
    // tested. pw_dir points into buffer, so the path is copied out before buffer goes away.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] == '/') {
        return std::filesystem::path(result->pw_dir);
    }
    return std::unexpected(FileError{FileError::Kind::notFound, "The home folder of the current user is unknown."});
}

}  // namespace

std::filesystem::path Paths::homeFolder() {
    const char* home = std::getenv("HOME");
    return home && *home ? std::filesystem::path(home) : std::filesystem::path("/");
}

std::filesystem::path Paths::homebrewRoot() {
    const char* root = std::getenv("TANDREL_HOMEBREW_ROOT");
    return root && *root == '/' ? std::filesystem::path(root) : std::filesystem::path("/");
}

std::filesystem::path Paths::configurationFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config == '/') return std::filesystem::path(config) / kFolderName;
    return homeFolder() / ".config" / kFolderName;
}

std::map<std::string, std::string> Paths::currentEnvironment() {
    std::map<std::string, std::string> environment;
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        // An unset variable gets no entry in the map; one set to an empty string does, and
        // absoluteVariable later treats both alike.
        if (const char* value = std::getenv(name)) environment.emplace(name, value);
    }
    return environment;
}

std::expected<Paths, FileError> Paths::forCurrentUser() { return fromEnvironment(currentEnvironment()); }

std::expected<Paths, FileError> Paths::fromEnvironment(const std::map<std::string, std::string>& environment) {
    auto paths = locate(environment);
    if (!paths) return paths;
    // A temporary folder that cannot be created or is refused fails the whole call, so no caller
    // receives paths without a usable one.
    if (auto created = createPrivateFolder(paths->temporary); !created) return std::unexpected(created.error());
    return paths;
}

std::expected<Paths, FileError> Paths::locate(const std::map<std::string, std::string>& environment) {
    auto home = homeFolderIn(environment);
    if (!home) return std::unexpected(home.error());

    Paths paths;
    // The folder name is appended after value_or, so it follows the variable's path and the
    // default alike: XDG_DATA_HOME=/data gives /data/Tandrel.
    paths.applicationSupport = absoluteVariable(environment, "XDG_DATA_HOME").value_or(*home / ".local/share") / kFolderName;
    paths.logs = absoluteVariable(environment, "XDG_STATE_HOME").value_or(*home / ".local/state") / kFolderName / "Logs";
    paths.caches = absoluteVariable(environment, "XDG_CACHE_HOME").value_or(*home / ".cache") / kFolderName;

    // XDG_RUNTIME_DIR=/run/user/1000 gives /run/user/1000/tandrel. Without it the folder follows
    // the caches, so caches must be set before this point.
    if (auto runtime = absoluteVariable(environment, "XDG_RUNTIME_DIR")) {
        paths.temporary = *runtime / "tandrel";
    } else {
        // Never a name in a shared folder such as /tmp, which another user could take first.
        paths.temporary = paths.caches / "tmp";
    }
    return paths;
}

Paths Paths::under(const std::filesystem::path& root) {
    Paths paths;
    paths.applicationSupport = root / "share" / kFolderName;
    paths.logs = root / "state" / kFolderName / "Logs";
    paths.caches = root / "cache" / kFolderName;
    // Unlike the other three, this folder carries no program name: root /r gives /r/tmp beside
    // /r/cache/Tandrel.
    paths.temporary = root / "tmp";
    return paths;
}

}  // namespace tandrel
