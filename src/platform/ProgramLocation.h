#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tandrel {

// Where the running program's own files are, found from the path of its executable, never from a
// path compiled in: the program is moved as a whole (a copied build folder, a self-update swap),
// and its resources and tools move with it. A build folder holds `Tandrel`, `resources/` and
// `tools/`; test programs sit one folder below (`tests/`), a bundle keeps the executable in
// `Contents/MacOS` beside `Contents/Resources`.
class ProgramLocation {
public:
    // The folder of the running executable (/proc/self/exe).
    static ProgramLocation current();
    explicit ProgramLocation(std::filesystem::path executableFolder);

    const std::filesystem::path& executableFolder() const { return executableFolder_; }

    // The first existing folder of: <folder>/resources, <folder>/../Resources, <folder>/../resources,
    // <folder>/../../Resources.
    std::optional<std::filesystem::path> resourcesFolder() const;

    // The program's own tool of that name: <folder>/tools/<name>, else <folder>/../tools/<name>.
    // Without either, the first of them (so an error names where it was looked for).
    std::filesystem::path tool(std::string_view name) const;

private:
    std::filesystem::path executableFolder_;
};

}  // namespace tandrel
