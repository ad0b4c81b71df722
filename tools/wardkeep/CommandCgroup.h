#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tandrel {

// A control group of its own for one command's processes, beneath the helper's own group in
// the unified (v2) hierarchy. Whatever the command starts stays in it, also a process that left
// the command's tree by starting one of its own and ending, so that ending the command can end
// all of it at once. Where the system has no unified hierarchy the helper may write, there is
// none, and a command's tree is ended by walking it.
class CommandCgroup {
public:
    // Made beside the empty groups earlier commands left (which are removed first).
    static std::unique_ptr<CommandCgroup> make();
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
    const std::filesystem::path& path() const { return path_; }

private:
    explicit CommandCgroup(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace tandrel
