#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "library/AppBundleAccess.h"
#include "library/AppSourceClassifier.h"
#include "model/InfoPlistVersions.h"
#include "model/AppInstallation.h"

namespace tandrel {

// The display version of a marketing text and build: the VersionInfo rule (never empty).
std::string fallbackVersionString(std::string_view marketingVersion, const std::optional<std::string>& build);

// The name shown for a bundle: its folder name with exactly one trailing ".app" removed
// (case-sensitive). Names are not localised here.
std::string bundleDisplayName(const std::filesystem::path& bundle);

// Turns one application bundle into an installation. Holds no state of its own: any number of
// bundles may be read at once.
class AppBundleReader {
public:
    // `classifier` and `access` must outlive the reader.
    AppBundleReader(const AppSourceClassifier& classifier, const AppBundleAccess& access = AppBundleAccess::standard());

    // The installation of the bundle at `bundle`, or none after a debug line in "AppDiscovery"
    // when its information property list cannot be read (missing, unreadable, over the size
    // or nesting limits, malformed, not a dictionary) or it has no non-empty text
    // CFBundleIdentifier. A wrapped iOS application is read from its inner bundle, counts as an
    // App Store application and keeps the outer bundle as its location.
    //
    // `earlier` is what an earlier read of the same bundle gave, when one is known: while its read
    // memo says the main executable is the file it read then, its architectures are taken from
    // it and no tool is started.
    //
    // A stop ends the tool the read runs and starts no other; a read it cut short gives none, so
    // that no installation with architectures it never finished reading is kept or saved.
    std::optional<AppInstallation> readApplication(const std::filesystem::path& bundle,
                                                   const AppInstallation* earlier = nullptr,
                                                   std::stop_token stop = {}) const;

    // The resolved inner bundle of a wrapped iOS application: "WrappedBundle" directly inside
    // the bundle is a symbolic link whose resolved folder holds an "Info.plist".
    static std::optional<std::filesystem::path> wrappedIOSAppInfo(const std::filesystem::path& bundle);

private:
    const AppSourceClassifier& classifier_;
    const AppBundleAccess& access_;
};

}  // namespace tandrel
