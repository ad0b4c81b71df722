/*
 * Finds the program's resources and tools by probing fixed places around one stored folder. Each
 * call probes the disk anew, and a place that cannot be examined counts as absent.
 */
#include "platform/ProgramLocation.h"

#include <system_error>

namespace tandrel {

ProgramLocation ProgramLocation::current() {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || executable.empty()) return ProgramLocation(std::filesystem::current_path(error));
    // Once the running file is deleted, Linux appends " (deleted)" to the link's target; taking
    // the parent drops that along with the file name.
    return ProgramLocation(executable.parent_path());
}

ProgramLocation::ProgramLocation(std::filesystem::path executableFolder)
    : executableFolder_(std::move(executableFolder)) {}

std::optional<std::filesystem::path> ProgramLocation::resourcesFolder() const {
    const std::filesystem::path parent = executableFolder_.parent_path();
    // The last: Contents/Resources seen from the programs in Contents/Library/LaunchServices.
    for (const auto& candidate : {executableFolder_ / "resources", parent / "Resources", parent / "resources",
                                  parent.parent_path() / "Resources"}) {
        std::error_code error;
        if (std::filesystem::is_directory(candidate, error)) return candidate.lexically_normal();
    }
    return std::nullopt;
}

std::filesystem::path ProgramLocation::tool(std::string_view name) const {
    const std::filesystem::path beside = executableFolder_ / "tools" / name;
    // From /opt/app/tests this is /opt/app/tools/<name>, tried only when
    // /opt/app/tests/tools/<name> does not exist.
    const std::filesystem::path above = executableFolder_.parent_path() / "tools" / name;
    std::error_code error;
    if (std::filesystem::exists(beside, error)) return beside;
    if (std::filesystem::exists(above, error)) return above.lexically_normal();
    return beside;
}

}  // namespace tandrel
