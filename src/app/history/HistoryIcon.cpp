/*
 * Finds the picture for one history entry by trying sources in turn until one yields an image.
 * historyIcon splits off formulae; the rest go through resolveHistoryAppIcon, which compares names
 * with the library rows first, then asks the provider about running applications and the bundle
 * identifier, and turns to folders last. Bundles found outside the library list are led back to
 * their library row where there is one, so that its stored icon wins. Nothing is kept between
 * calls, so a repeated request does the whole search again.
 */
#include "app/history/HistoryIcon.h"

#include <system_error>

#include "base/Text.h"

namespace tandrel {

namespace fs = std::filesystem;

namespace {

// The length test keeps substr in range and lets callers cut four characters without wrapping
// below zero.
bool endsWithAppIgnoringCase(std::string_view name) {
    return name.size() >= 4 && toLower(name.substr(name.size() - 4)) == ".app";
}

// Drops a last ".app" written exactly so (the cask names the index holds).
std::string droppingExactAppSuffix(const std::string& name) {
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".app") == 0) return name.substr(0, name.size() - 4);
    return name;
}

// Both sides are normalized, so "Foo.app" and "foo" count as the same name.
bool sameNormalizedName(std::string_view a, std::string_view b) {
    return equalIgnoringCase(normalizedAppName(a), normalizedAppName(b));
}

// The first library application whose normalized name equals the name (normalized) ignoring case.
const AppWithUpdate* libraryAppNamed(std::string_view name, const std::vector<AppWithUpdate>& apps) {
    for (const AppWithUpdate& app : apps) {
        if (sameNormalizedName(app.installation.name, name)) return &app;
    }
    return nullptr;
}

// weakly_canonical resolves links in the part of the path that exists and accepts a missing tail.
// If it fails, the path is only tidied as text, so comparisons go on without an exception.
fs::path resolvedPath(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : resolved;
}

// The workspace's file icon is used only when no library row lives at the path or that row gives
// no image.
WorkspaceImageRef iconOfFoundURL(const fs::path& url, const std::vector<AppWithUpdate>& apps,
                                 WorkspaceIconProviding& provider) {
    if (WorkspaceImageRef icon = iconForInstalledApp(url, apps, provider)) return icon;
    return provider.iconForFile(url);
}

// The entry's name is taken as the cask token and lower-cased before the lookup, so only
// lower-case keys can match.
std::optional<std::string> caskAppName(const UpdateHistoryEntry& entry, const std::map<std::string, std::string>& caskAppNames) {
    if (caskAppNames.empty()) return std::nullopt;
    const auto found = caskAppNames.find(toLower(entry.appName));
    if (found == caskAppNames.end()) return std::nullopt;
    return found->second;
}

}  // namespace

std::string normalizedAppName(std::string_view name) {
    // Trimming comes before the suffix test, or trailing white space would hide the ending. Only
    // one suffix is cut: "Foo.app.app" gives "Foo.app".
    std::string trimmed = trimWhitespace(name);
    if (endsWithAppIgnoringCase(trimmed)) trimmed.resize(trimmed.size() - 4);
    return trimmed;
}

std::string caskNameVariant(std::string_view text) {
    std::vector<std::string> pieces;
    // Empty pieces are skipped, so "foo--bar" gives "Foo Bar" with a single space.
    for (const std::string& piece : splitNonEmpty(text, '-')) pieces.push_back(capitalized(piece));
    return joinedText(pieces, " ");
}

std::optional<fs::path> applicationURLIn(const std::string& name, const std::vector<fs::path>& folders) {
    std::string trimmed = trimWhitespace(name);
    if (trimmed.empty()) return std::nullopt;
    if (endsWithAppIgnoringCase(trimmed)) trimmed.resize(trimmed.size() - 4);
    for (const fs::path& folder : folders) {
        const fs::path candidate = folder / (trimmed + ".app");
        std::error_code error;
        // The error_code overload does not throw: a folder that can't be examined counts as not
        // holding the bundle, and the next one is tried.
        if (fs::exists(candidate, error)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> findApplication(const std::string& name, const std::vector<Url>& scanFolders) {
    std::string trimmed = trimWhitespace(name);
    if (endsWithAppIgnoringCase(trimmed)) trimmed.resize(trimmed.size() - 4);
    // Tested after the suffix is cut, so a name of just ".app" also gives none.
    if (trimmed.empty()) return std::nullopt;
    std::vector<std::string> candidates{trimmed};
    if (std::string variant = caskNameVariant(trimmed); variant != trimmed) candidates.push_back(std::move(variant));
    // Candidates form the outer loop, so the name as given wins over its variant in every folder:
    // for "foo-bar", "foo-bar.app" in the last folder is taken before "Foo Bar.app" in the first.
    for (const std::string& candidate : candidates) {
        for (const Url& folder : scanFolders) {
            if (toLower(folder.scheme()) != "file") continue;
            const fs::path bundle = fs::path(folder.path()) / (candidate + ".app");
            std::error_code error;
            if (fs::is_directory(bundle, error)) return bundle;
        }
    }
    return std::nullopt;
}

WorkspaceImageRef installedAppIcon(const AppWithUpdate& app, WorkspaceIconProviding& provider) {
    if (app.installation.iconData) {
        // Stored data that makes no image is not an error; the bundle's icon is used instead.
        if (WorkspaceImageRef image = provider.imageFromData(*app.installation.iconData)) return image;
    }
    return provider.iconForFile(app.installation.installLocation);
}

WorkspaceImageRef iconForInstalledApp(const fs::path& url, const std::vector<AppWithUpdate>& apps,
                                      WorkspaceIconProviding& provider) {
    // Resolved once before the loop; each row's location is resolved as it is compared, which can
    // touch the disk.
    const fs::path wanted = resolvedPath(url);
    for (const AppWithUpdate& app : apps) {
        if (resolvedPath(app.installation.installLocation) == wanted) return installedAppIcon(app, provider);
    }
    return nullptr;
}

WorkspaceImageRef resolveHistoryAppIcon(const UpdateHistoryEntry& entry, const std::vector<AppWithUpdate>& apps,
                                        const std::vector<Url>& scanFolders,
                                        const std::map<std::string, std::string>& caskAppNames,
                                        WorkspaceIconProviding& provider) {
    const bool isCask = entry.kind == UpdateHistoryKind::cask;
    // A library match ends its step whether or not it gives an icon.
    const auto libraryIcon = [&](const AppWithUpdate* app) -> WorkspaceImageRef {
        return app ? installedAppIcon(*app, provider) : nullptr;
    };

    // 1. The library by identity.
    for (const AppWithUpdate& app : apps) {
        if (app.installation.id == entry.appId || app.installation.bundleIdentifier == entry.bundleIdentifier) {
            if (WorkspaceImageRef icon = libraryIcon(&app)) return icon;
            // The first identity match settles this step. Without an icon the search goes on to
            // the names, not to later rows.
            break;
        }
    }
    // 2. The library by name.
    if (WorkspaceImageRef icon = libraryIcon(libraryAppNamed(entry.appName, apps))) return icon;
    // 3. Casks: the application the cask installs, then the token read as a name.
    if (isCask) {
        if (const auto installed = caskAppName(entry, caskAppNames)) {
            if (WorkspaceImageRef icon = libraryIcon(libraryAppNamed(droppingExactAppSuffix(*installed), apps))) return icon;
        }
        // An unchanged variant would only repeat step 2.
        if (const std::string variant = caskNameVariant(entry.appName); variant != entry.appName) {
            if (WorkspaceImageRef icon = libraryIcon(libraryAppNamed(variant, apps))) return icon;
        }
    }
    // 4. Running applications: the first match ends the look at them, with or without an icon.
    for (const RunningApplicationInfo& running : provider.runningApplications()) {
        // A missing identifier or name on the running application never matches. Identifiers are
        // compared exactly, names ignoring case.
        const bool sameBundle = running.bundleIdentifier && *running.bundleIdentifier == entry.bundleIdentifier;
        const bool sameName = running.localizedName && equalIgnoringCase(*running.localizedName, entry.appName);
        if (!sameBundle && !sameName) continue;
        if (running.icon) return running.icon;
        break;
    }
    // 5. The bundle identifier.
    if (const std::string bundleIdentifier = trimWhitespace(entry.bundleIdentifier); !bundleIdentifier.empty()) {
        // Once the provider knows a location, its icon is the answer, and the folder steps below
        // are not reached.
        if (const auto url = provider.urlForApplication(bundleIdentifier)) return iconOfFoundURL(*url, apps, provider);
    }
    // 6. The applications folders and the scan folders.
    const std::string normalized = normalizedAppName(entry.appName);
    std::optional<fs::path> found = provider.applicationURL(normalized);
    // The name as stored is tried only when normalizing changed it, for example "Foo.app" after
    // "Foo".
    if (!found && normalized != entry.appName) found = provider.applicationURL(entry.appName);
    if (!found && isCask) {
        if (const auto installed = caskAppName(entry, caskAppNames)) found = provider.applicationURL(droppingExactAppSuffix(*installed));
    }
    if (!found && isCask) {
        if (const std::string variant = caskNameVariant(normalized); variant != normalized)
            found = provider.applicationURL(variant);
    }
    // Takes the stored name because findApplication trims it, cuts the suffix and builds the
    // variant itself.
    if (!found) found = findApplication(entry.appName, scanFolders);
    if (found) return iconOfFoundURL(*found, apps, provider);
    // 7. The generic application icon.
    return provider.iconForContentType(kApplicationContentType);
}

WorkspaceImageRef historyIcon(const UpdateHistoryEntry& entry, const std::vector<AppWithUpdate>& apps,
                              const std::vector<Url>& scanFolders, const std::map<std::string, std::string>& caskAppNames,
                              WorkspaceIconProviding& provider) {
    if (entry.kind != UpdateHistoryKind::formula) {
        return resolveHistoryAppIcon(entry, apps, scanFolders, caskAppNames, provider);
    }
    // A null symbol falls back to the icon for Unix executables.
    if (WorkspaceImageRef symbol = provider.symbolImage("testtube.2", "Formula", 24)) return symbol;
    return provider.iconForContentType(kUnixExecutableContentType);
}

}  // namespace tandrel
