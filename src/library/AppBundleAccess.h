#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/PropertyList.h"
#include "model/BinarySlices.h"

namespace tandrel {

// The file-system reads that turn a bundle into an installation: the information property
// list, the bundle's modification date and its executable's architectures. One object serves
// discovery and reload; tests subclass it to count reads or to answer architectures without
// starting the tools.
class AppBundleAccess {
public:
    explicit AppBundleAccess(BinarySliceTools tools = {}) : tools_(std::move(tools)) {}
    virtual ~AppBundleAccess() = default;

    // The property list at `file`, through the base reader with its size and nesting limits.
    virtual std::expected<PropertyList, PlistError> readInfoPlist(const std::filesystem::path& file) const;

    // The item at `bundle` itself (a symbolic link is not followed): its modification time as a
    // canonical instant, and whether it is a symbolic link. None when its attributes cannot be
    // read.
    struct BundleStatus {
        double modified = 0;
        bool symbolicLink = false;
    };
    virtual std::optional<BundleStatus> bundleStatus(const std::filesystem::path& bundle) const;

    // The clock a bundle's stamps are judged settled against (seconds since 1970): the wall clock.
    virtual double now() const;

    // The modification time of bundleStatus.
    std::optional<double> modificationDate(const std::filesystem::path& bundle) const;

    // The architectures of the bundle's main executable, named by `info` (the bundle's Info.plist,
    // already read); both false when none is found. A stop ends the tool it runs and starts none.
    virtual BinarySlices executableArchitectures(const std::filesystem::path& bundle, const PropertyList& info,
                                                 std::stop_token stop = {}) const;

    // The real file system with the default tools.
    static const AppBundleAccess& standard();

private:
    BinarySliceTools tools_;
};

}  // namespace tandrel
