#pragma once

#include <string_view>

#include "model/ReleaseNotesResult.h"

namespace tandrel {

// What the update sources ask of the release-notes subsystem (which implements it above them):
// whether a release tag names a version, and the shared release-notes cache.
class ReleaseNotesRecording {
public:
    virtual ~ReleaseNotesRecording() = default;

    // True when the version and the tag name the same version after normalisation. Pure.
    virtual bool versionMatches(std::string_view version, std::string_view tag) const = 0;
    // Keeps the result under (bundle identifier, version, source type) when it matched the version
    // and has a text or an address. Never fails.
    virtual void store(std::string_view bundleIdentifier, std::string_view version, ReleaseNotesSourceType sourceType,
                       const ReleaseNotesResult& result) = 0;
};

}  // namespace tandrel
