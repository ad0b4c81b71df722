#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandrel {

// An image made by the desktop layer (what is inside only the interface knows). Core code passes
// it along and tests tell images apart by their own subclasses.
class WorkspaceImage {
public:
    virtual ~WorkspaceImage() = default;
};
using WorkspaceImageRef = std::shared_ptr<const WorkspaceImage>;

// One running application as the workspace sees it.
struct RunningApplicationInfo {
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> localizedName;
    WorkspaceImageRef icon;  // none when it has no icon
};

// The content type of every application: its icon is the generic application icon.
inline constexpr std::string_view kApplicationContentType = "com.apple.application";
// The content type of a Unix executable.
inline constexpr std::string_view kUnixExecutableContentType = "public.unix-executable";

// What the history's icon search asks of the desktop: running applications, bundles known by
// identifier, file and content-type icons, the applications folders, and the two image makers the
// search needs (stored icon data, system symbols). Main thread.
class WorkspaceIconProviding {
public:
    virtual ~WorkspaceIconProviding() = default;
    virtual std::vector<RunningApplicationInfo> runningApplications() = 0;
    // The bundle of the application with this identifier, when the workspace knows one.
    virtual std::optional<std::filesystem::path> urlForApplication(const std::string& bundleIdentifier) = 0;
    // Always an image (a generic one for a path without an icon of its own).
    virtual WorkspaceImageRef iconForFile(const std::filesystem::path& path) = 0;
    virtual WorkspaceImageRef iconForContentType(std::string_view contentType) = 0;
    // "<name>.app" in the applications folders (see applicationURLIn).
    virtual std::optional<std::filesystem::path> applicationURL(const std::string& name) = 0;
    // The image stored bytes make, or none when they are not an image.
    virtual WorkspaceImageRef imageFromData(const std::string& bytes) = 0;
    // A system symbol at a point size and medium weight, with its accessibility description; none
    // when the symbol cannot be made.
    virtual WorkspaceImageRef symbolImage(std::string_view symbolName, std::string_view accessibilityDescription,
                                          int pointSize) = 0;
};

}  // namespace tandrel
