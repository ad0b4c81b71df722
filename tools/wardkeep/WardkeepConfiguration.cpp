/*
 * Builds the helper's configuration from a JSON file, starting from the defaults of the header and
 * replacing just the settings the file names. loadWardkeepConfiguration reads the file through
 * guardedRead, then takes its keys one at a time: each value is checked for type and form before
 * it is stored, and the first bad one ends the load with a message that names the file. Checks
 * that span several keys wait until the loop is done. The console user is stored as a function, so
 * with consoleUserOfSeat0 the seat is read anew at each call and not once at load.
 */
#include "WardkeepConfiguration.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/Files.h"
#include "base/Json.h"
#include "shared/WardkeepAdministrators.h"

namespace tandrel {

namespace {

// Limits the configuration file, and each anchor file as well, since both are read with
// trustedFileOptions.
constexpr std::uintmax_t kMaxConfigurationBytes = 64 * 1024;

// Other users may read these files; what matters is that they cannot write them, because their
// content decides which paths and tools are accepted.
GuardedReadOptions trustedFileOptions() {
    GuardedReadOptions options;
    options.requireRegularFile = true;
    options.requireOwnedByUser = true;
    options.refuseReadableByOthers = false;
    options.refuseWritableByOthers = true;
    options.maxBytes = kMaxConfigurationBytes;
    return options;
}

// The name is copied into the result because the passwd entry points into the local buffer. An
// unknown uid and a failed lookup both give nullopt.
std::optional<std::string> userName(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    return std::string(found->pw_name);
}

// Empty strings are refused here, so callers may use front() and back() on each text without a
// check of their own. An empty array is accepted and gives an empty list.
std::expected<std::vector<std::string>, std::string> texts(const nlohmann::json& value, const char* key) {
    if (!value.is_array()) return std::unexpected(std::string("\"") + key + "\" must be an array of strings");
    std::vector<std::string> result;
    for (const auto& item : value) {
        if (!item.is_string() || item.get<std::string>().empty())
            return std::unexpected(std::string("\"") + key + "\" must be an array of strings");
        result.push_back(item.get<std::string>());
    }
    return result;
}

std::expected<std::string, std::string> absolutePath(const nlohmann::json& value, const char* key) {
    // The order of the tests matters: get<std::string>() throws on a value that is no string, and
    // front() needs a text that is not empty.
    if (!value.is_string() || value.get<std::string>().empty() || value.get<std::string>().front() != '/')
        return std::unexpected(std::string("\"") + key + "\" must be an absolute path");
    return value.get<std::string>();
}

// Whether the folder is a folder of root's search path (systemd's default PATH and sudo's
// secure_path on Debian), holds one, or lies in one: root would then run what is written there.
bool touchesRootsSearchPath(const std::string& root) {
    // Normalising first lets a detour such as "/opt/../usr/bin/" be compared as "/usr/bin/".
    std::string folder = std::filesystem::path(root).lexically_normal().generic_string();
    // With a slash at both ends of the comparison only whole components match: "/usr/binary/" does
    // not count as lying in "/usr/bin/".
    if (!folder.ends_with('/')) folder += '/';
    for (const char* onPath : {"/usr/local/sbin/", "/usr/local/bin/", "/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        const std::string_view path(onPath);
        // The first test finds a folder that holds a search folder ("/usr/" holds
        // "/usr/local/sbin/"), the second one that is or lies in it ("/usr/bin/extra/").
        // "/usr/local/share/" passes both, while "/" is always caught by the first.
        if (path.starts_with(folder) || folder.starts_with(path)) return true;
    }
    return false;
}

}  // namespace

std::optional<ConsoleUser> consoleUserOfSeat0() {
    // If the file cannot be opened, the first getline fails and the result is nullopt, the same as
    // for a seat without an active user.
    std::ifstream seat("/run/systemd/seats/seat0");
    std::string line;
    while (std::getline(seat, line)) {
        if (line.rfind("ACTIVE_UID=", 0) != 0) continue;
        const std::string digits = line.substr(11);
        // Ten digits are enough for the largest 32-bit uid and always fit unsigned long long, so
        // stoull below cannot throw. From "ACTIVE_UID=1000" the eleven characters of the prefix
        // are cut and "1000" remains.
        if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const unsigned long long value = std::stoull(digits);
        // Ten digits can still exceed uid_t: 4294967296 would become 0, root's uid, in the cast
        // below.
        if (value > std::numeric_limits<uid_t>::max()) return std::nullopt;
        const auto uid = static_cast<uid_t>(value);
        auto name = userName(uid);
        if (!name) return std::nullopt;
        return ConsoleUser{*name, uid};
    }
    return std::nullopt;
}

std::expected<WardkeepConfiguration, std::string> loadWardkeepConfiguration(const std::filesystem::path& file,
                                                                            bool required) {
    WardkeepConfiguration configuration;
    // Both members are set before the early return, so an absent optional file still yields a
    // complete configuration.
    configuration.layout.consoleUser = consoleUserOfSeat0;
    configuration.layout.administratorGroup = wardkeepAdministratorGroup(std::nullopt);
    struct stat info {};
    // lstat looks at the name itself, so a dangling link is not taken for an absent file. It goes
    // on to guardedRead, as does a failure other than ENOENT.
    if (!required && ::lstat(file.c_str(), &info) != 0 && errno == ENOENT) return configuration;

    auto bytes = guardedRead(file, trustedFileOptions());
    if (!bytes) return std::unexpected("The configuration " + file.string() + " is not usable: " + bytes.error().description());
    auto parsed = parseJson(*bytes, kMaxConfigurationBytes);
    if (!parsed || !parsed->is_object())
        return std::unexpected("The configuration " + file.string() + " is not a JSON object.");

    auto fail = [&](const std::string& why) {
        return std::unexpected("The configuration " + file.string() + " is not valid: " + why);
    };
    WardkeepSystemLayout& layout = configuration.layout;
    for (const auto& [key, value] : parsed->items()) {
        if (key == "socketPath") {
            auto path = absolutePath(value, "socketPath");
            if (!path) return fail(path.error());
            configuration.socketPath = *path;
        } else if (key == "anchorFiles") {
            auto files = texts(value, "anchorFiles");
            if (!files) return fail(files.error());
            for (const auto& anchor : *files) {
                if (anchor.front() != '/') return fail("\"anchorFiles\" must name absolute paths");
                // Reading the anchor here makes an unusable one stop the load. The bytes are
                // dropped and only the path is kept.
                if (auto read = guardedRead(anchor, trustedFileOptions()); !read)
                    return fail("the anchor " + anchor + " is not usable: " + read.error().description());
                configuration.anchorFiles.emplace_back(anchor);
            }
        } else if (key == "filesystemRoots" || key == "applicationRoots") {
            auto roots = texts(value, key.c_str());
            if (!roots) return fail(roots.error());
            for (const auto& root : *roots) {
                // The list replaces the default as a whole and is moved into the layout only after
                // every entry has passed.
                if (root.front() != '/' || root.back() != '/')
                    return fail("\"" + key + "\" must be absolute folders ending in a slash");
                if (touchesRootsSearchPath(root))
                    return fail("\"" + key + "\" may not name " + root + ": it holds or lies in a folder of root's PATH");
            }
            (key == "filesystemRoots" ? layout.filesystemRoots : layout.applicationRoots) = std::move(*roots);
        } else if (key == "packageFolders") {
            auto folders = texts(value, "packageFolders");
            if (!folders) return fail(folders.error());
            // "%h/" is accepted only at the start, so "%h/.cache/x/" passes while "%h" alone or
            // "cache/%h/" fails. The placeholder is stored as written, not expanded.
            for (const auto& folder : *folders)
                if ((folder.front() != '/' && !folder.starts_with("%h/")) || folder.back() != '/')
                    return fail("\"packageFolders\" must be absolute folders (or below \"%h/\") ending in a slash");
            layout.packageFolders = std::move(*folders);
        } else if (key == "filesystemToolPaths" || key == "masToolPaths" || key == "brewToolPaths") {
            auto paths = texts(value, key.c_str());
            if (!paths) return fail(paths.error());
            // Only brew paths may start with "~/"; the same text under "masToolPaths" or
            // "filesystemToolPaths" is refused.
            for (const auto& path : *paths)
                if (path.front() != '/' && !(key == "brewToolPaths" && path.starts_with("~/")))
                    return fail("\"" + key + "\" must name absolute paths");
            // The set drops duplicates, and it replaces the default paths instead of adding to
            // them.
            std::set<std::string> set(paths->begin(), paths->end());
            (key == "filesystemToolPaths" ? layout.filesystemToolPaths
             : key == "masToolPaths"      ? layout.masToolPaths
                                          : layout.brewToolPaths) = std::move(set);
        } else if (std::string* setting = key == "runuserPath"          ? &layout.runuserPath
                                          : key == "dittoPath"          ? &layout.dittoPath
                                          : key == "xattrPath"          ? &layout.xattrPath
                                          : key == "sudoersDirectory"   ? &layout.sudoersDirectory
                                          : key == "sudoPath"           ? &layout.sudoPath
                                          : key == "temporaryDirectory" ? &layout.temporaryDirectory
                                          : key == "pkgutilPath"        ? &layout.pkgutilPath
                                          : key == "spctlPath"          ? &layout.spctlPath
                                          : key == "installerPath"      ? &layout.installerPath
                                                                        : nullptr) {
            // The chain above points setting at the layout's field for the key, so one check
            // serves all nine single paths. For another key it is null and the branches below are
            // tried.
            auto path = absolutePath(value, key.c_str());
            if (!path) return fail(path.error());
            *setting = *path;
        } else if (key == "visudoPath") {
            // Named by configurations of earlier versions, which checked a sudoers rule with it.
            if (auto path = absolutePath(value, "visudoPath"); !path) return fail(path.error());
        } else if (key == "developmentAnchorApproval") {
            // The installer's record of why "anchorFiles" names a build's own anchor; read by people.
            if (!value.is_string()) return fail("\"developmentAnchorApproval\" must be a text");
        } else if (key == "administratorGroup") {
            if (!value.is_string()) return fail("\"administratorGroup\" must be the name of a group");
            layout.administratorGroup = wardkeepGroupId(value.get<std::string>());
            // A name that does not resolve must fail here: kept as nullopt it would mean root
            // alone, and a misspelled group would go unnoticed.
            if (!layout.administratorGroup) return fail("the group \"" + value.get<std::string>() + "\" does not exist");
        } else if (key == "connectionIdleSeconds") {
            // Whole numbers and fractions both count: 1.5 is accepted, 0.5 and 3601 are refused.
            if (!value.is_number() || value.get<double>() < 1 || value.get<double>() > 3600)
                return fail("\"connectionIdleSeconds\" must be a number of seconds from 1 to 3600");
            layout.connectionIdleSeconds = value.get<double>();
        } else if (key == "maximumConnections") {
            // The unsigned test turns away negative numbers and fractions before the range is
            // compared, so -1 cannot wrap to a huge value.
            if (!value.is_number_unsigned() || value.get<std::uint64_t>() < 1 || value.get<std::uint64_t>() > 64)
                return fail("\"maximumConnections\" must be a whole number from 1 to 64");
            layout.maximumConnections = static_cast<std::size_t>(value.get<std::uint64_t>());
        } else if (key == "consoleUser") {
            if (value.is_null()) {
                // Null is a valid setting with its own function that reports nobody, so callers
                // need not test for an empty std::function.
                layout.consoleUser = [] { return std::optional<ConsoleUser>(); };
            } else if (value.is_string() && value.get<std::string>() == "seat0") {
                layout.consoleUser = consoleUserOfSeat0;
            } else if (value.is_object() && value.size() == 2 && value.contains("name") && value.contains("uid") &&
                       value["name"].is_string() && value["uid"].is_number_unsigned() &&
                       value["uid"].get<std::uint64_t>() <= std::numeric_limits<uid_t>::max()) {
                // The condition above demands exactly two members and finds both by name before
                // indexing them, and it bounds the uid so that this cast loses nothing.
                ConsoleUser user{value["name"].get<std::string>(), static_cast<uid_t>(value["uid"].get<std::uint64_t>())};
                // The user is captured by value because the function outlives this load.
                layout.consoleUser = [user] { return std::optional<ConsoleUser>(user); };
            } else {
                return fail("\"consoleUser\" must be \"seat0\", null or {\"name\", \"uid\"}");
            }
        } else {
            // Refusing unknown keys keeps a misspelled setting from silently leaving its default
            // in force.
            return fail("unknown key \"" + key + "\"");
        }
    }
    // The tool families must stay apart: a path in two sets would be judged by the wrong rules.
    for (const auto& path : layout.masToolPaths)
        if (layout.filesystemToolPaths.count(path) || layout.brewToolPaths.count(path)) return fail("tool sets overlap");
    // The loop above compares the mas paths with both other sets, so this one pair completes the
    // three. Defaults take part too: naming "/usr/local/bin/mas" under "brewToolPaths" fails
    // unless "masToolPaths" is changed as well.
    for (const auto& path : layout.brewToolPaths)
        if (layout.filesystemToolPaths.count(path)) return fail("tool sets overlap");
    return configuration;
}

}  // namespace tandrel
