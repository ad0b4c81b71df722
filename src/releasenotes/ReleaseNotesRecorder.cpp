/*
 * Passes version checks to the resolver's static rule and stores results, with the version copied
 * into an owned string, in the cache the recorder refers to.
 */
#include "releasenotes/ReleaseNotesRecorder.h"

#include "releasenotes/ReleaseNotesResolver.h"

namespace tandrel {

bool ReleaseNotesRecorder::versionMatches(std::string_view version, std::string_view tag) const {
    return ReleaseNotesResolver::versionMatches(version, tag);
}

void ReleaseNotesRecorder::store(std::string_view bundleIdentifier, std::string_view version,
                                 ReleaseNotesSourceType sourceType, const ReleaseNotesResult& result) {
    cache_.store(bundleIdentifier, std::string(version), sourceType, result);
}

}  // namespace tandrel
