#pragma once

#include <QImage>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/history/WorkspaceIconProviding.h"

namespace tandrel {

class AppIconCache;
class RunningApplicationControlling;

// An image of the desktop layer.
class QtWorkspaceImage final : public WorkspaceImage {
public:
    explicit QtWorkspaceImage(QImage image) : image(std::move(image)) {}
    QImage image;
};

// The workspace of the history's icon search on Linux: running applications are the bundles whose
// executables run (read from /proc), named after their bundle folder; a bundle identifier is known
// when a bundle directly inside the applications folders carries it; a bundle's icon is its own
// icon file (the library's icon cache), any other file's the desktop theme's icon for its type;
// the applications folders are "/Applications" and the home folder's "Applications". Every query
// blocks briefly (file reads); main thread.
class SystemWorkspace final : public WorkspaceIconProviding {
public:
    SystemWorkspace(AppIconCache& icons, RunningApplicationControlling& running,
                    std::vector<std::filesystem::path> applicationFolders = defaultApplicationFolders());

    static std::vector<std::filesystem::path> defaultApplicationFolders();
    // The image inside, or a null image.
    static QImage imageOf(const WorkspaceImageRef& image);

    std::vector<RunningApplicationInfo> runningApplications() override;
    std::optional<std::filesystem::path> urlForApplication(const std::string& bundleIdentifier) override;
    WorkspaceImageRef iconForFile(const std::filesystem::path& path) override;
    WorkspaceImageRef iconForContentType(std::string_view contentType) override;
    std::optional<std::filesystem::path> applicationURL(const std::string& name) override;
    WorkspaceImageRef imageFromData(const std::string& bytes) override;
    WorkspaceImageRef symbolImage(std::string_view symbolName, std::string_view accessibilityDescription,
                                  int pointSize) override;

private:
    AppIconCache& icons_;
    RunningApplicationControlling& running_;
    std::vector<std::filesystem::path> applicationFolders_;
};

}  // namespace tandrel
