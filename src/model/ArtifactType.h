#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "base/JsonError.h"

namespace tandrel {

// The container kind of a downloadable artifact. Stored as its raw value (the case name).
enum class ArtifactType { zip, dmg, pkg, tar, app, unknown };

template <>
struct JsonEnumCases<ArtifactType> {
    static constexpr std::string_view typeName = "ArtifactType";
    static constexpr std::array cases = {
        std::pair{ArtifactType::zip, std::string_view("zip")}, std::pair{ArtifactType::dmg, std::string_view("dmg")},
        std::pair{ArtifactType::pkg, std::string_view("pkg")}, std::pair{ArtifactType::tar, std::string_view("tar")},
        std::pair{ArtifactType::app, std::string_view("app")},
        std::pair{ArtifactType::unknown, std::string_view("unknown")},
    };
};

inline std::string_view rawValue(ArtifactType type) { return enumRawValue(type); }
// Exact, case-sensitive match on the raw values.
inline std::optional<ArtifactType> artifactTypeFromRaw(std::string_view raw) { return enumFromRawValue<ArtifactType>(raw); }

// The container type of one file extension (without the dot), compared lower-cased: "zip", "dmg",
// "pkg"/"mpkg", "tar"/"gz"/"tgz"/"tbz"/"tbz2"/"bz2", "app"; anything else, the empty text included,
// is unknown. Paths are not split here: "tar.gz" passed whole is unknown.
ArtifactType artifactTypeFromExtension(std::string_view extension);

// Whether a media type (as a server or "file --mime-type" names it) is a ZIP archive's: it names
// "zip", compared lower-cased, and is no gzip or bzip2 stream ("application/gzip",
// "application/x-bzip2"), whose names merely contain the letters.
bool isZipMediaType(std::string_view mediaType);

}  // namespace tandrel
