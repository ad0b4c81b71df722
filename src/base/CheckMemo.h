#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

    // The key of the folder at the path and everything below it, for a check of its bytes: each
    // entry's path relative to the folder, type, device, inode, size and modification and change
    // times (a link's own, never followed), folded into one SHA-256. The folder's own name and
    // times are left out, so a tree renamed whole (out of the private folder, into place, to a
    // backup name) keeps its key, while any write, addition, removal or rename inside it moves a
    // change time or the listing on. None when it is no folder or cannot be walked.
    static std::optional<std::string> treeKey(const std::filesystem::path& folder);

    // The answer of `check` for the folder as it is now: an answer remembered under the same kind
    // in this thread's scope for the same tree state, else `check` runs. A fresh answer is
    // remembered only when the tree kept its key while the check ran and nothing in it changed
    // in the file-system clock's tick the check began in (a write within that tick could leave
    // the times as they were); none (a failed check) is never remembered. Without a scope
    // `check` just runs.
    static std::optional<std::string> forTree(std::string_view kind, const std::filesystem::path& folder,
                                              const std::function<std::optional<std::string>()>& check);

    // The answer of `check` for files as they are now (links followed; a file that is absent
    // counts as absent): an answer remembered under the same kind in this thread's scope for the
    // same files in the same state (device, inode, size, modification and change times of each),
    // else `check` runs. Wherever the files lie, and under whatever name the folders above them
    // have been moved to, any write, replacement or removal moves the key on. A fresh answer is
    // remembered only when the files kept their state while the check ran and none changed in
    // the file-system clock's tick the check began in; none (a failed check) is never
    // remembered. Without a scope `check` just runs.
    static std::optional<std::string> forFiles(std::string_view kind, const std::vector<std::filesystem::path>& files,
                                               const std::function<std::optional<std::string>()>& check);

private:
    explicit CheckMemo(std::filesystem::path privateFolder);

    std::filesystem::path privateFolder_;
    std::map<std::string, std::string> answers_;
};

}  // namespace tandrel
