#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/FileDescriptor.h"
#include "base/Subprocess.h"

namespace tandrel {

// A control group of its own for one command's processes, beneath the helper's own group in
// the unified (v2) hierarchy. Whatever the command starts stays in it, also a process that left
// the command's tree by starting one of its own and ending, so that ending the command can end
// all of it at once. Where the system has no unified hierarchy the helper may write, there is
// none, and a command's tree is ended by walking it.
class CommandCgroup {
public:
    // Made beside the empty groups earlier commands left (which are removed first: another
    // command's group that its command has not entered yet may be among them).
    static std::unique_ptr<CommandCgroup> make();

    struct Started {
        std::shared_ptr<Subprocess> process;
        std::shared_ptr<CommandCgroup> group;  // null: the command runs in the helper's own group
    };
    // Starts the command in `group`, which it is in from its start. A group removed before that
    // (by another command's make) is replaced by a new one. Where the kernel does not start a
    // process in a group, the command is started in ours and moved there at once (what it starts
    // in that moment stays outside); where there is no group, it runs in ours.
    static std::expected<Started, SubprocessError> start(SubprocessRequest request,
                                                        std::shared_ptr<CommandCgroup> group = make());
    // The folder the helper's own group is, or why there is none.
    static std::optional<std::filesystem::path> helperGroup(std::string* why = nullptr);

    ~CommandCgroup();
    CommandCgroup(const CommandCgroup&) = delete;
    CommandCgroup& operator=(const CommandCgroup&) = delete;

    // Moves the process into the group. Processes it started before the move stay where they are.
    bool adopt(pid_t pid) const;
    // Ends every process in the group with SIGKILL and waits (bounded) until it is empty.
    void killAll() const;
    bool populated() const;
    // False once the group has been removed.
    bool exists() const;
    const std::filesystem::path& path() const { return path_; }

private:
    CommandCgroup(std::filesystem::path path, FileDescriptor folder) : path_(std::move(path)), folder_(std::move(folder)) {}
    std::filesystem::path path_;
    FileDescriptor folder_;  // what a start into the group names
};

}  // namespace tandrel
