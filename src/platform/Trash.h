#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tandrel {

// Why an item could not be moved to the Trash. `description()` is shown to the user.
struct TrashError {
    std::string message;
    const std::string& description() const { return message; }
    bool operator==(const TrashError&) const = default;
};

// The file manager's "move to Trash". Never deletes: an item is renamed into a trash folder or
// left where it was.
class Trashing {
public:
    virtual ~Trashing() = default;
    // Moves the item (a file, a folder or a symbolic link itself) into the Trash; answers where it
    // went.
    virtual std::expected<std::filesystem::path, TrashError> trashItem(const std::filesystem::path& item) = 0;
};

// The freedesktop.org Trash: the home trash `$XDG_DATA_HOME/Trash` for items on its volume, and
// `<volume top>/.Trash-<uid>` for items on another volume. Each item gets a `.trashinfo` record
// under `info/` (claimed exclusively before the move, so two moves never pick the same name)
// with its original path and the deletion time; the item itself goes under `files/` by one
// rename. A move that cannot be a rename (across volumes without a volume trash) is refused, so
// nothing is ever copied and deleted.
class FreedesktopTrash final : public Trashing {
public:
    // `homeTrash` is the home trash folder (created 0700 on first use); `now` gives the deletion
    // time as seconds since 1970 (the system clock when empty).
    explicit FreedesktopTrash(std::filesystem::path homeTrash, std::function<double()> now = {});

    // `$XDG_DATA_HOME/Trash`, else `$HOME/.local/share/Trash`; none without either.
    static std::optional<std::filesystem::path> homeTrashFolder(const std::map<std::string, std::string>& environment);
    static std::optional<std::filesystem::path> homeTrashFolderOfCurrentUser();

    std::expected<std::filesystem::path, TrashError> trashItem(const std::filesystem::path& item) override;

    // The text of a `.trashinfo` record.
    static std::string trashInfo(const std::string& pathText, double deletedAt);
    // The path as a trash record spells it: bytes outside the URI's unreserved set and "/"
    // percent-encoded.
    static std::string encodePath(const std::string& path);

private:
    std::filesystem::path homeTrash_;
    std::function<double()> now_;
};

}  // namespace tandrel
