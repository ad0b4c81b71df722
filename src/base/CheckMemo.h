#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tandrel {

// Answers of checks made once in an update run and reused later in the same run, so that a check
// made before the commit lease is not made again under it.
//
// An executor opens a Scope on the thread that runs one update and names the folder that only
// this process writes (the operation's private staging folder). A check whose answer depends only
// on the object it examines remembers its answer under a key that names that object exactly:
// beneath the private folder its path (nothing else can change what is there), anywhere else the
// file's identity and change time (fileIdentityKey), or a code signature's hash. Without a scope
// on the thread nothing is remembered and every check runs. A scope lives on one thread only; a
// nested scope hides the outer one until it ends.
class CheckMemo {
public:
    class Scope {
    public:
        explicit Scope(std::filesystem::path privateFolder);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::unique_ptr<CheckMemo> memo_;
        CheckMemo* previous_;
    };

    // The memo of the calling thread's innermost scope; none outside a scope.
    static CheckMemo* current();

    // Whether the path, made absolute with its links resolved, lies beneath the private folder.
    bool isPrivate(const std::filesystem::path& path) const;
    std::optional<std::string> find(const std::string& key) const;
    void remember(std::string key, std::string answer);

    // The key of the file at the path (links followed) for a check of its bytes: its path beneath
    // the private folder; elsewhere its device, inode, size and modification and change times
    // (any write moves the change time on, which no one but root can set back). None when it
    // cannot be examined.
    std::optional<std::string> fileKey(const std::filesystem::path& path) const;

private:
    explicit CheckMemo(std::filesystem::path privateFolder);

    std::filesystem::path privateFolder_;
    std::map<std::string, std::string> answers_;
};

}  // namespace tandrel
