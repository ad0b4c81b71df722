#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/PropertyList.h"

namespace tandrel {

// The resource seal of a bundle: "_CodeSignature/CodeResources", whose "files2" dictionary
// names every sealed file relative to the bundle's content folder (Contents for an
// application) with its SHA-256 ("hash2"; "hash" holds SHA-1), a symbolic link's target
// ("symlink"), or nested code with its cdhash and requirement ("cdhash", "requirement").
// "optional" entries may be missing. "rules2" entries with "omit" name paths that are never
// sealed.
struct ResourceSealNestedCode {
    std::string relativePath;               // as named in files2
    std::optional<std::string> cdhash;      // raw bytes
    std::optional<std::string> requirement; // requirement text
};

struct ResourceSealCheck {
    std::int32_t status = 0;        // 0, or a codeSigningStatus value
    std::string detail;             // what failed, for diagnostics
    std::vector<ResourceSealNestedCode> nestedCode;
};

class ResourceSeal {
public:
    // Reads the seal's property list; none when it is not a dictionary with a "files2" dictionary.
    static std::optional<ResourceSeal> parse(std::string_view bytes);

    // Checks every sealed entry against the content folder, without following links. A file or
    // link inside the folder that the seal neither names nor omits fails too, whatever the flags.
    // With `strict`, so does any link there that leads outside `bundleRoot` (the bundle's resolved
    // path) or names an absolute target. `excluded` are paths (relative to the folder) that belong to the
    // code itself: the main executable, Info.plist and the seal. Nested code is listed, not
    // validated.
    ResourceSealCheck check(const std::filesystem::path& contentRoot, const std::filesystem::path& bundleRoot,
                            const std::vector<std::string>& excluded, bool strict) const;

    const PropertyList& plist() const { return plist_; }

private:
    PropertyList plist_;
};

}  // namespace tandrel
