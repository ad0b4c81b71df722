#pragma once

#include <functional>

#include "install/CustomUpdateExecutor.h"
#include "install/SparkleUpdateExecutor.h"

namespace tandrel {

// The services the Sparkle and custom executors share, assigned in one place: the program, the
// tests and the benchmarks wire an artifact executor the same way and add only what differs
// (the custom executor's process runner, promotion, trusted sources and hosts).
struct ArtifactExecutorServices {
    ArchitectureContext architectureContext;
    ArtifactDownloading* artifactDownloader = nullptr;
    ArtifactStaging* artifactStager = nullptr;
    UpdateResourceScheduler* resourceScheduler = nullptr;
    const TransactionalAppBundleInstaller* installer = nullptr;
    const ReplacementCodeSignatureValidating* replacementValidator = nullptr;
    const ArtifactCompatibilityInspector* compatibilityInspector = nullptr;
    const ArchitectureOverrideReading* architectureOverrides = nullptr;
    std::function<double()> wallClock;  // seconds since 1970; none: the system clock
};

SparkleUpdateExecutor::Dependencies sparkleExecutorDependencies(const ArtifactExecutorServices& services);
CustomUpdateExecutor::Dependencies customExecutorDependencies(const ArtifactExecutorServices& services);

}  // namespace tandrel
