#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "WardkeepConfiguration.h"
#include "WardkeepFiles.h"
#include "base/FileDescriptor.h"
#include "shared/PrivilegedApplicationBundleRequest.h"

namespace tandrel {

class WardkeepGate;

// The helper's whole policy: what a client may ask of it. The gate (WardkeepGate) is the only
// code that can make an AllowedCommand or an AdmittedMutation, and the code that acts as root
// takes nothing else: whatever runs has passed the table below and holds the objects the gate
// opened, never a path's text.
//
// Command requests (runCommand, runCommandWithCommandID), by tool family:
//
// | family     | tools (configured sets)        | rule |
// |------------|--------------------------------|------|
// | filesystem | filesystemToolPaths            | kFilesystemTools: the tool's own options only; every |
// |            |                                | path operand below a filesystem root, opened there   |
// |            |                                | without links; modes without set-id bits             |
// | App Store  | masToolPaths                   | allowedMasSubcommands; upgrade/install one numeric ID |
// | Homebrew   | brewToolPaths ("~/" entries:   | allowedBrewSubcommands, allowedBrewFlags, brew names  |
// |            | below the asking user's home)  |                                                       |
//
// Application-bundle mutations (kMutationRules in WardkeepPolicy.cpp): the names and folders of
// the update transaction, every changed location below an application root, opened there
// without links; the source of a copy is opened with the caller's rights.

// One filesystem tool the helper knows, by the name of its configured path.
enum class FilesystemTool { chmod, chown, mkdir, rmdir, rm, mv, cp, touch };

// A path operand of an admitted filesystem command: its folder, opened below the root without
// links, and its last component.
struct OpenedOperand {
    std::string text;  // as the client wrote it (for messages only)
    FileDescriptor folder;
    int folderError = 0;  // errno when the folder could not be opened
    std::string name;
};

class AllowedCommand {
public:
    enum class Family { filesystem, mas, brew };
    Family family() const { return family_; }
    const std::string& commandID() const { return commandID_; }
    const std::string& toolPath() const { return toolPath_; }
    const std::vector<std::string>& arguments() const { return arguments_; }
    // Filesystem family only.
    FilesystemTool tool() const { return tool_; }
    bool recursive() const { return recursive_; }
    bool force() const { return force_; }
    mode_t mode() const { return mode_; }
    uid_t owner() const { return owner_; }
    gid_t group() const { return group_; }
    std::vector<OpenedOperand>& operands() { return operands_; }
    const CallerIdentity& caller() const { return caller_; }

    AllowedCommand(AllowedCommand&&) = default;
    AllowedCommand& operator=(AllowedCommand&&) = default;

private:
    friend class WardkeepGate;
    AllowedCommand() = default;
    Family family_ = Family::filesystem;
    std::string commandID_;
    std::string toolPath_;
    std::vector<std::string> arguments_;
    FilesystemTool tool_ = FilesystemTool::chmod;
    bool recursive_ = false;
    bool force_ = false;
    mode_t mode_ = 0;
    uid_t owner_ = static_cast<uid_t>(-1);
    gid_t group_ = static_cast<gid_t>(-1);
    std::vector<OpenedOperand> operands_;
    CallerIdentity caller_;
};

class AdmittedMutation {
public:
    PrivilegedApplicationBundleMutation kind() const { return kind_; }
    // The source location, opened: the copy's source (readable by the caller) for `stage`, the
    // bundle itself for `removeAcceptedQuarantine`; not opened for the other kinds.
    int source() const { return source_.get(); }
    // The folder of the changed location(s), opened below its application root without links,
    // and the names in it: the changed location (the copy's destination for `stage`), and the
    // second name of a move.
    int folder() const { return folder_.get(); }
    const std::string& name() const { return name_; }
    const std::string& relatedName() const { return relatedName_; }
    const CallerIdentity& caller() const { return caller_; }

    AdmittedMutation(AdmittedMutation&&) = default;
    AdmittedMutation& operator=(AdmittedMutation&&) = default;

private:
    friend class WardkeepGate;
    AdmittedMutation() = default;
    PrivilegedApplicationBundleMutation kind_ = PrivilegedApplicationBundleMutation::stage;
    FileDescriptor source_;
    FileDescriptor folder_;
    std::string name_;
    std::string relatedName_;
    CallerIdentity caller_;
};

// A refusal: the reply's status and standard error, and the daemon's error line (none for a
// missing console user).
struct CommandRefusal {
    std::int32_t status = 126;
    std::string standardError;
    std::string logLine;
};

class WardkeepGate {
public:
    WardkeepGate(const WardkeepSystemLayout& layout, CallerIdentity caller);

    // The gate every command request passes (after its "runCommand:" line).
    std::expected<AllowedCommand, CommandRefusal> admitCommand(const std::string& commandID, const std::string& toolPath,
                                                               const std::vector<std::string>& arguments) const;
    // The refusal's reason when the request breaks a rule (the reply is then "request was
    // rejected", followed by the reason when there is one to tell: a folder outside the helper's).
    std::expected<AdmittedMutation, std::string> admitMutation(const PrivilegedApplicationBundleRequest& request) const;

    static constexpr std::string_view kStagingPrefix = ".tandrel-staging-";
    const CallerIdentity& caller() const { return caller_; }

private:
    std::expected<AllowedCommand, CommandRefusal> admitFilesystemCommand(AllowedCommand command) const;
    std::expected<AllowedCommand, CommandRefusal> admitMasCommand(AllowedCommand command) const;
    std::expected<AllowedCommand, CommandRefusal> admitBrewCommand(AllowedCommand command) const;
    bool isBrewTool(const std::string& toolPath) const;

    const WardkeepSystemLayout& layout_;
    CallerIdentity caller_;
};

}  // namespace tandrel
