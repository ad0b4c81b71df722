#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/history/WorkspaceIconProviding.h"
#include "base/Url.h"
#include "model/AppWithUpdate.h"
#include "settings/UpdateHistoryEntry.h"

namespace tandrel {

// The icon of a history card. History entries carry no icon, so one is looked for, from the most
// certain source to the least; every step that finds nothing hands on to the next, and the last
// one always gives an image. Runs on the main thread; nothing is cached.

// Trimmed of white space and line breaks, without a last ".app" of any letter case.
std::string normalizedAppName(std::string_view name);
// A cask token as a name: the pieces between "-" (empty ones left out), each capitalized, joined
// by single spaces ("foo-bar" gives "Foo Bar"); a text without "-" only changes case.
std::string caskNameVariant(std::string_view text);

// "<name>.app" in each folder in order (the name trimmed, an empty name gives none, a last ".app"
// of any letter case dropped first); the first path that exists, file or folder.
std::optional<std::filesystem::path> applicationURLIn(const std::string& name,
                                                      const std::vector<std::filesystem::path>& folders);
// "<candidate>.app" as a folder directly inside one of the scan folders: the trimmed name without
// a last ".app" of any case, then its cask-name variant when that differs; for each candidate the
// folders in their order. Addresses that are not file URLs are skipped.
std::optional<std::filesystem::path> findApplication(const std::string& name, const std::vector<Url>& scanFolders);

// A library application's icon: its stored icon data when that makes an image, else the
// workspace's icon for its bundle.
WorkspaceImageRef installedAppIcon(const AppWithUpdate& app, WorkspaceIconProviding& provider);
// The icon of the library application whose bundle, symbolic links resolved, is the given path
// (resolved the same way); none when no library application lives there.
WorkspaceImageRef iconForInstalledApp(const std::filesystem::path& url, const std::vector<AppWithUpdate>& apps,
                                      WorkspaceIconProviding& provider);

// The search for an application or a cask: the library by identity, then by name; for casks the
// application the cask installs and the token as a name; the running applications; the bundle
// identifier; the applications and scan folders; the generic application icon.
WorkspaceImageRef resolveHistoryAppIcon(const UpdateHistoryEntry& entry, const std::vector<AppWithUpdate>& apps,
                                        const std::vector<Url>& scanFolders,
                                        const std::map<std::string, std::string>& caskAppNames,
                                        WorkspaceIconProviding& provider);
// A formula gets the test-tube symbol; applications and casks the search above. Never empty.
WorkspaceImageRef historyIcon(const UpdateHistoryEntry& entry, const std::vector<AppWithUpdate>& apps,
                              const std::vector<Url>& scanFolders, const std::map<std::string, std::string>& caskAppNames,
                              WorkspaceIconProviding& provider);

}  // namespace tandrel
