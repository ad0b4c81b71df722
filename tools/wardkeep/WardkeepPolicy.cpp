#include "WardkeepPolicy.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "Wardkeep.h"
#include "WardkeepFiles.h"

namespace tandrel {

namespace {

using Mutation = PrivilegedApplicationBundleMutation;

// The filesystem tools and the only options each takes (single letters, alone or grouped). No
// option naming a path or a target folder is among them, and long options are refused.
struct FilesystemToolRule {
    std::string_view name;
    FilesystemTool tool;
    std::string_view options;
    int pathOperands;  // exact count, or 0 for "one or more"
};
constexpr std::array<FilesystemToolRule, 8> kFilesystemTools{{
    {"chmod", FilesystemTool::chmod, "R", 0},
    {"chown", FilesystemTool::chown, "R", 0},
    {"mkdir", FilesystemTool::mkdir, "", 0},
    {"rmdir", FilesystemTool::rmdir, "", 0},
    {"rm", FilesystemTool::rm, "rRf", 0},
    {"mv", FilesystemTool::mv, "", 2},
    {"cp", FilesystemTool::cp, "p", 2},
    {"touch", FilesystemTool::touch, "", 0},
}};

bool hasTraversal(std::string_view argument) {
    return argument.find("/../") != std::string_view::npos ||
           (argument.size() >= 3 && argument.substr(argument.size() - 3) == "/..");
}

bool isAsciiAppStoreIdentifier(const std::string& text) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    return text.find_first_not_of('0') != std::string::npos;  // not zero
}

bool isAsciiAlphanumeric(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool consistsOf(std::string_view text, std::string_view others) {
    for (char c : text)
        if (!isAsciiAlphanumeric(c) && others.find(c) == std::string_view::npos) return false;
    return true;
}

// A formula or cask name: a letter or digit, then letters, digits and "._@+-".
bool isBrewName(std::string_view argument) {
    return !argument.empty() && isAsciiAlphanumeric(argument.front()) && consistsOf(argument, "._@+-");
}

std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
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

std::optional<uid_t> userID(const std::string& text) {
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 10)
        return static_cast<uid_t>(std::stoul(text));
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    return found->pw_uid;
}

std::optional<gid_t> groupID(const std::string& text) {
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 10)
        return static_cast<gid_t>(std::stoul(text));
    struct group entry {};
    struct group* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getgrnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    return found->gr_gid;
}

// The folders the helper runs programs from as root: its own program's, and each configured
// tool's, as named and where links lead. A bundle mutation may change none of them, nothing that
// holds one and nothing inside one: a bundle swapped in there would run as root the next time
// the helper runs that tool (as an installation that ran its tools from the installed bundle did).
std::vector<std::string> helperProgramFolders(const WardkeepSystemLayout& layout) {
    std::vector<std::string> programs{layout.dittoPath, layout.xattrPath, layout.pkgutilPath, layout.spctlPath,
                                      layout.installerPath, layout.runuserPath, layout.sudoPath};
    programs.insert(programs.end(), layout.filesystemToolPaths.begin(), layout.filesystemToolPaths.end());
    programs.insert(programs.end(), layout.masToolPaths.begin(), layout.masToolPaths.end());
    std::error_code error;
    if (const auto self = std::filesystem::read_symlink("/proc/self/exe", error); !error) programs.push_back(self.string());
    std::vector<std::string> folders;
    auto add = [&](const std::filesystem::path& folder) {
        const std::string text = standardisedPath(folder.string());
        if (text.size() > 1 && std::find(folders.begin(), folders.end(), text) == folders.end()) folders.push_back(text);
    };
    for (const std::string& program : programs) {
        if (program.empty() || program.front() != '/') continue;
        const std::filesystem::path named = standardisedPath(program);
        add(named.parent_path());
        if (const auto folder = std::filesystem::canonical(named.parent_path(), error); !error) add(folder);
        if (const auto resolved = std::filesystem::canonical(named, error); !error) add(resolved.parent_path());
    }
    return folders;
}

// The first of `folders` that `location` is, holds or lies in.
std::optional<std::string> overlappingFolder(const std::string& location, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders)
        if (location == folder || folder.starts_with(location + "/") || location.starts_with(folder + "/")) return folder;
    return std::nullopt;
}

CommandRefusal refusal(std::string standardError, std::string logLine) {
    return CommandRefusal{126, std::move(standardError), std::move(logLine)};
}

}  // namespace

WardkeepGate::WardkeepGate(const WardkeepSystemLayout& layout, CallerIdentity caller)
    : layout_(layout), caller_(std::move(caller)) {}

// A configured brew, or one below the asking user's home for an entry "~/...": Homebrew's
// per-user installation, which brew runs as that user anyway.
bool WardkeepGate::isBrewTool(const std::string& toolPath) const {
    if (layout_.brewToolPaths.count(toolPath) != 0) return true;
    std::optional<std::string> home;
    for (const std::string& entry : layout_.brewToolPaths) {
        if (!entry.starts_with("~/")) continue;
        if (!home) {
            home = homeFolderOf(caller_.uid);
            if (!home) return false;
        }
        if (toolPath == *home + entry.substr(1)) return true;
    }
    return false;
}

std::expected<AllowedCommand, CommandRefusal> WardkeepGate::admitCommand(const std::string& commandID,
                                                                        const std::string& toolPath,
                                                                        const std::vector<std::string>& arguments) const {
    if (toolPath.empty() || toolPath.front() != '/')
        return std::unexpected(
            refusal("Tool not permitted: " + toolPath, "Rejected: tool path does not start with /: " + toolPath));
    AllowedCommand command;
    command.commandID_ = commandID;
    command.toolPath_ = toolPath;
    command.arguments_ = arguments;
    command.caller_ = caller_;
    if (layout_.filesystemToolPaths.count(toolPath) != 0) return admitFilesystemCommand(std::move(command));
    if (layout_.masToolPaths.count(toolPath) != 0) return admitMasCommand(std::move(command));
    if (isBrewTool(toolPath)) return admitBrewCommand(std::move(command));
    return std::unexpected(refusal("Tool not permitted: " + toolPath, "Rejected: tool not in allowlist: " + toolPath));
}

std::expected<AllowedCommand, CommandRefusal> WardkeepGate::admitFilesystemCommand(AllowedCommand command) const {
    command.family_ = AllowedCommand::Family::filesystem;
    const std::string& toolPath = command.toolPath_;
    const std::vector<std::string>& arguments = command.arguments_;
    const std::string toolName = std::filesystem::path(toolPath).filename().string();
    const auto rule = std::find_if(kFilesystemTools.begin(), kFilesystemTools.end(),
                                   [&](const FilesystemToolRule& entry) { return entry.name == toolName; });
    if (rule == kFilesystemTools.end())
        return std::unexpected(refusal("Tool not permitted: " + toolPath, "Rejected: tool not in allowlist: " + toolPath));
    command.tool_ = rule->tool;
    const auto noTarget = [] {
        return std::unexpected(refusal("Refusing to run without a system target path (Applications, Library, or usr/local)",
                                       "Rejected filesystem command: no system target path in args"));
    };
    if (arguments.empty()) return noTarget();
    for (const std::string& argument : arguments)
        if (hasTraversal(argument))
            return std::unexpected(refusal("Path traversal not permitted",
                                           "Rejected filesystem command: path traversal detected in argument: " + argument));
    auto outside = [](const std::string& path) {
        return std::unexpected(
            refusal("Path outside allowlist: " + path, "Rejected filesystem command: path outside allowlist: " + path));
    };

    // Options anywhere before "--" (the tools read them wherever they stand), each letter from
    // the tool's own list; then the tool's first operand when it is a mode or an owner; then paths.
    std::vector<std::string> operands;
    bool options = true;
    for (const std::string& argument : arguments) {
        if (options && argument == "--") {
            options = false;
            continue;
        }
        if (options && argument.size() > 1 && argument.front() == '-') {
            const bool letters = argument[1] != '-' && std::all_of(argument.begin() + 1, argument.end(), [&](char c) {
                return rule->options.find(c) != std::string_view::npos;
            });
            if (!letters)
                return std::unexpected(refusal("Option not permitted: " + argument,
                                               "Rejected filesystem command: option not permitted: " + argument));
            for (char c : argument.substr(1)) {
                if (c == 'R' || c == 'r') command.recursive_ = true;
                if (c == 'f') command.force_ = true;
            }
            continue;
        }
        operands.push_back(argument);
    }
    const bool valueFirst = command.tool_ == FilesystemTool::chmod || command.tool_ == FilesystemTool::chown;
    const std::size_t first = valueFirst ? 1 : 0;
    if (operands.size() <= first) return noTarget();
    if (valueFirst) {
        const std::string& value = operands.front();
        if (command.tool_ == FilesystemTool::chmod) {
            // An octal mode; set-user-id, set-group-id and sticky bits are never given out.
            if (value.empty() || value.size() > 4 || value.find_first_not_of("01234567") != std::string::npos ||
                (std::stoul(value, nullptr, 8) & 07000) != 0)
                return std::unexpected(
                    refusal("Mode not permitted: " + value, "Rejected filesystem command: mode not permitted: " + value));
            command.mode_ = static_cast<mode_t>(std::stoul(value, nullptr, 8));
        } else {
            const auto colon = value.find(':');
            const auto owner = userID(value.substr(0, colon));
            const auto group = colon == std::string::npos ? std::optional<gid_t>(static_cast<gid_t>(-1))
                                                          : groupID(value.substr(colon + 1));
            if (!owner || !group)
                return std::unexpected(
                    refusal("Owner not permitted: " + value, "Rejected filesystem command: owner not permitted: " + value));
            command.owner_ = *owner;
            command.group_ = *group;
        }
    }
    for (std::size_t index = first; index < operands.size(); ++index) {
        const std::string& argument = operands[index];
        if (argument.empty() || argument.front() != '/') return outside(argument);
        const std::string path = standardisedPath(argument);
        const auto located = locateBeneath(path, layout_.filesystemRoots);
        if (!located) return outside(path);
        const FileDescriptor root = openRootFolder(layout_.filesystemRoots[located->root]);
        OpenedOperand operand;
        operand.text = argument;
        operand.name = located->name();
        operand.folder = openBeneath(root.get(), located->parent(), O_PATH | O_DIRECTORY);
        if (!operand.folder.valid()) {
            // A link on the way leads out of what the rules judged. The refusal names the path as
            // the caller wrote it (standardised), never where root found that a link leads.
            if (errno == ELOOP || errno == EXDEV || errno == ENOTDIR) return outside(path);
            operand.folderError = errno;
        } else {
            struct stat info {};
            if (::fstatat(operand.folder.get(), operand.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(info.st_mode))
                return outside(path);
        }
        command.operands_.push_back(std::move(operand));
    }
    if (command.operands_.empty()) return noTarget();
    if (rule->pathOperands != 0 && command.operands_.size() != static_cast<std::size_t>(rule->pathOperands))
        return std::unexpected(refusal(toolName + " takes exactly " + std::to_string(rule->pathOperands) + " paths",
                                       "Rejected filesystem command: wrong number of paths for " + toolName));
    return command;
}

std::expected<AllowedCommand, CommandRefusal> WardkeepGate::admitMasCommand(AllowedCommand command) const {
    command.family_ = AllowedCommand::Family::mas;
    const auto& arguments = command.arguments_;
    const std::string subcommand = arguments.empty() ? std::string("(none)") : arguments.front();
    if (arguments.empty() || Wardkeep::allowedMasSubcommands.count(subcommand) == 0)
        return std::unexpected(refusal("mas subcommand not permitted: " + subcommand, "Rejected mas subcommand: " + subcommand));
    if ((subcommand == "upgrade" || subcommand == "install") &&
        (arguments.size() != 2 || !isAsciiAppStoreIdentifier(arguments[1])))
        return std::unexpected(refusal("mas " + subcommand + " requires a single numeric App Store ID argument",
                                       "Rejected mas " + subcommand + ": invalid arguments"));
    return command;
}

std::expected<AllowedCommand, CommandRefusal> WardkeepGate::admitBrewCommand(AllowedCommand command) const {
    command.family_ = AllowedCommand::Family::brew;
    const auto& arguments = command.arguments_;
    const std::string subcommand = arguments.empty() ? std::string("(none)") : arguments.front();
    if (arguments.empty() || Wardkeep::allowedBrewSubcommands.count(subcommand) == 0)
        return std::unexpected(refusal("brew subcommand not permitted: " + subcommand, "Rejected brew subcommand: " + subcommand));
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        bool admitted = false;
        if (!argument.empty() && argument.front() == '-') {
            const auto equals = argument.find('=');
            admitted = Wardkeep::allowedBrewFlags.count(argument) != 0 ||
                       (equals != std::string::npos && Wardkeep::allowedBrewFlags.count(argument.substr(0, equals)) != 0 &&
                        equals + 1 < argument.size() && consistsOf(std::string_view(argument).substr(equals + 1), "._-"));
        } else {
            admitted = isBrewName(argument);
        }
        if (!admitted)
            return std::unexpected(refusal("brew argument not permitted: " + argument, "Rejected brew argument: " + argument));
    }
    return command;
}

std::expected<AdmittedMutation, std::string> WardkeepGate::admitMutation(
    const PrivilegedApplicationBundleRequest& request) const {
    const auto rejected = [] { return std::unexpected(std::string()); };
    if (request.sourcePath.empty() || request.sourcePath.front() != '/') return rejected();
    AdmittedMutation admitted;
    admitted.kind_ = request.mutation;
    admitted.caller_ = caller_;

    // The source of a copy may lie anywhere: it is opened with the caller's own rights (so that
    // nothing is copied that the caller could not read) and judged where it really is. Every
    // other location is judged as written and must hold no link.
    std::string S;
    if (request.mutation == Mutation::stage) {
        CallerFileAccess access(caller_);
        if (!access.active()) return rejected();
        admitted.source_ = FileDescriptor(::open(request.sourcePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!admitted.source_.valid()) return rejected();
        const auto location = locationOf(admitted.source_.get());
        if (!location) return rejected();
        S = *location;
    } else {
        S = standardisedPath(request.sourcePath);
    }
    if (asciiLower(extensionOf(nameOf(S))) != "app") return rejected();
    std::optional<std::string> R;
    if (request.relatedPath) {
        if (request.relatedPath->empty() || request.relatedPath->front() != '/') return rejected();
        R = standardisedPath(*request.relatedPath);
    }
    const std::string folder = parentOf(S);
    const std::string sourceName = nameOf(S);
    const bool sourceIsStaging = sourceName.starts_with(kStagingPrefix);
    auto sameFolder = [&] { return R && parentOf(*R) == folder; };
    using ApplicationBundleBackupPolicy::isBackup;

    bool rules = false;
    bool backupMustExist = false;
    bool mustBeFolder = false;
    switch (request.mutation) {
        case Mutation::stage:
            rules = R && parentOf(*R) != S && nameOf(*R).starts_with(kStagingPrefix) &&
                    asciiLower(extensionOf(nameOf(*R))) == "app";
            break;
        case Mutation::backupInstalled:
            rules = sameFolder() && isBackup(*R, S);
            break;
        case Mutation::promoteStaged:
            rules = R && sourceIsStaging && sameFolder() && !nameOf(*R).starts_with(".") &&
                    asciiLower(extensionOf(nameOf(*R))) == "app";
            break;
        case Mutation::restoreBackup:
        case Mutation::removePriorBackup:
            rules = sameFolder() && isBackup(S, *R);
            break;
        case Mutation::removeStaging:
            rules = !R && sourceIsStaging;
            break;
        case Mutation::removeFailedTarget:
            // The failed replacement goes only while its backup is really there.
            rules = sameFolder() && isBackup(*R, S);
            backupMustExist = true;
            break;
        case Mutation::removeAcceptedQuarantine:
            rules = !R && !sourceName.starts_with(".");
            break;
        case Mutation::keepAside: {
            // A backup goes to a kept name of its own application; a staged copy (whose name
            // tells no application) to any kept name. Both stay hidden in their folder.
            const auto application = R ? ApplicationBundleBackupPolicy::keptAsideApplication(*R) : std::nullopt;
            rules = application && sameFolder() && !nameOf(application->string()).starts_with(".") &&
                    (sourceIsStaging || isBackup(S, *application));
            mustBeFolder = true;
            break;
        }
    }
    if (!rules) return rejected();

    // Whatever is changed lies inside an application folder: the copy's destination, or the
    // source (the related location of the other kinds shares its folder). Its folder is opened
    // there once, without links, and everything is done relative to it.
    const std::string& changed = request.mutation == Mutation::stage ? *R : S;
    const auto located = locateBeneath(changed, layout_.applicationRoots);
    if (!located) {
        // The one refusal an administrator can act on: the application lies where the helper may
        // not change anything. Its folder and the helper's folders are named.
        std::string roots;
        for (const std::string& root : layout_.applicationRoots) {
            std::string shown = root.size() > 1 && root.back() == '/' ? root.substr(0, root.size() - 1) : root;
            roots += (roots.empty() ? "" : ", ") + shown;
        }
        return std::unexpected(parentOf(changed) + " is outside the folders the update helper may change (" + roots +
                               "), so it changes nothing there.");
    }
    const FileDescriptor root = openRootFolder(layout_.applicationRoots[located->root]);
    admitted.folder_ = openBeneath(root.get(), located->parent(), O_PATH | O_DIRECTORY);
    if (!admitted.folder_.valid()) return rejected();
    admitted.name_ = located->name();
    if (R) admitted.relatedName_ = nameOf(*R);

    // Neither end of the mutation may touch a folder the helper runs programs from as root. The
    // changed locations are judged where their opened folder really is.
    {
        const auto where = locationOf(admitted.folder());
        if (!where) return rejected();
        std::vector<std::string> touched{*where + "/" + admitted.name_};
        if (R) touched.push_back(*where + "/" + admitted.relatedName_);
        if (request.mutation == Mutation::stage) touched.push_back(S);
        const std::vector<std::string> programFolders = helperProgramFolders(layout_);
        for (const std::string& location : touched)
            if (const auto folder = overlappingFolder(location, programFolders))
                return std::unexpected(location + " is, holds or lies in " + *folder +
                                       ", where the update helper keeps programs it runs as root, so it changes nothing there.");
    }

    struct stat info {};
    const bool present = ::fstatat(admitted.folder(), admitted.name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    switch (request.mutation) {
        case Mutation::stage: {
            // A fresh destination only (never one a request before made or planted), and never
            // inside the copy's own source.
            if (present || errno != ENOENT) return rejected();
            struct stat source {}, destination {};
            if (::fstat(admitted.source(), &source) != 0 || ::fstat(admitted.folder(), &destination) != 0) return rejected();
            if (source.st_dev == destination.st_dev && source.st_ino == destination.st_ino) return rejected();
            break;
        }
        case Mutation::removeAcceptedQuarantine:
            admitted.source_ = openBeneath(admitted.folder(), admitted.name_, O_PATH | O_DIRECTORY);
            if (!admitted.source_.valid()) return rejected();
            break;
        default:
            if (present && S_ISLNK(info.st_mode)) return rejected();
            // What is kept aside is a bundle that is there, never a file, a link or a special file.
            if (mustBeFolder && (!present || !S_ISDIR(info.st_mode))) return rejected();
            break;
    }
    if (backupMustExist) {
        struct stat backup {};
        if (::fstatat(admitted.folder(), admitted.relatedName_.c_str(), &backup, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(backup.st_mode))
            return rejected();
    }
    return admitted;
}

}  // namespace tandrel
