#pragma once

#include <filesystem>
#include <string>

#include "model/SourceExecutionPlan.h"
#include "model/UpdateOperationSubject.h"
#include "trust/ApplicationTrustProfile.h"

namespace tandrel::test {

// One prepared update of the installed bundle at `installed`: a trust profile and an artifact plan
// that belong together (same application, candidate, source and installed fingerprint), the
// installed application Apple-signed by team "ABCDE12345", bundle identifier
// "com.example.fixture", candidate version 2.0 (build 200) from `source` as a ZIP at
// https://downloads.example.com/app-2.0.zip, and the operation subject with the same identifiers
// (installed 1.0).
struct TrustFixture {
    ApplicationTrustProfile profile;
    ArtifactExecutionPlan plan;
    UpdateOperationSubject operation;
    Uuid operationID;

    explicit TrustFixture(const std::filesystem::path& installed, SourceIdentifier source = SourceIdentifier::sparkle());
};

}  // namespace tandrel::test
