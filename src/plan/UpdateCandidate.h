#pragma once

#include <vector>

#include "base/Uuid.h"
#include "plan/InstalledAppFingerprint.h"
#include "plan/SourceExecutionPlan.h"
#include "plan/UpdateCandidateFingerprint.h"

namespace tandrel {

// The typed candidate of one application from one source, with the fields the trust checks
// read. The typed plan builders complete it.
struct UpdateCandidate {
    Uuid id;
    Uuid appID;  // the installation it was made for
    SourceIdentifier source;
    InstalledAppFingerprint installedFingerprint;
    std::vector<ArtifactCandidate> artifacts;
    SourceEvidence sourceEvidence;

    // SHA-256 over every field but `id`, as length-prefixed texts; lower-case hexadecimal.
    UpdateCandidateFingerprint fingerprint() const;
};

}  // namespace tandrel
