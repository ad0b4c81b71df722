/*
 * Sorts downloads by container kind, from a file extension or from a media type, ignoring case in
 * both.
 */
#include "model/ArtifactType.h"

#include "base/Text.h"

namespace tandrel {

ArtifactType artifactTypeFromExtension(std::string_view extension) {
    const std::string lower = toLower(extension);
    if (lower == "zip") return ArtifactType::zip;
    if (lower == "dmg") return ArtifactType::dmg;
    if (lower == "pkg" || lower == "mpkg") return ArtifactType::pkg;
    if (lower == "tar" || lower == "gz" || lower == "tgz" || lower == "tbz" || lower == "tbz2" || lower == "bz2")
        return ArtifactType::tar;
    if (lower == "app") return ArtifactType::app;
    return ArtifactType::unknown;
}

bool isZipMediaType(std::string_view mediaType) {
    const std::string lower = toLower(mediaType);
    if (lower.find("zip") == std::string::npos) return false;
    // "application/gzip" also contains "zip" and passes the test above, so the compressed-stream
    // names are ruled out here; "application/zip" passes both.
    return lower.find("gzip") == std::string::npos && lower.find("bzip") == std::string::npos;
}

}  // namespace tandrel
