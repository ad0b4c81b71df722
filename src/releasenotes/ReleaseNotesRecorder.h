#pragma once

#include "releasenotes/ReleaseNotesCache.h"
#include "sources/ReleaseNotesRecording.h"

namespace tandrel {

// The release-notes services the update sources use: the resolver's version rule and the shared
// release-notes cache.
class ReleaseNotesRecorder final : public ReleaseNotesRecording {
public:
    explicit ReleaseNotesRecorder(ReleaseNotesCache& cache) : cache_(cache) {}

    bool versionMatches(std::string_view version, std::string_view tag) const override;
    void store(std::string_view bundleIdentifier, std::string_view version, ReleaseNotesSourceType sourceType,
               const ReleaseNotesResult& result) override;

private:
    ReleaseNotesCache& cache_;
};

}  // namespace tandrel
