/*
 * Fills both executors' dependency structs from one set of services through a single template that
 * matches members by name. The pointers are copied as they are, null included, and nothing is
 * checked here.
 */
#include "install/ArtifactExecutorWiring.h"

namespace tandrel {

namespace {

template <class Dependencies>
Dependencies sharedDependencies(const ArtifactExecutorServices& services) {
    Dependencies dependencies;
    dependencies.architectureContext = services.architectureContext;
    dependencies.artifactDownloader = services.artifactDownloader;
    dependencies.artifactStager = services.artifactStager;
    dependencies.resourceScheduler = services.resourceScheduler;
    dependencies.installer = services.installer;
    dependencies.replacementValidator = services.replacementValidator;
    dependencies.compatibilityInspector = services.compatibilityInspector;
    dependencies.architectureOverrides = services.architectureOverrides;
    dependencies.wallClock = services.wallClock;
    return dependencies;
}

}  // namespace

SparkleUpdateExecutor::Dependencies sparkleExecutorDependencies(const ArtifactExecutorServices& services) {
    return sharedDependencies<SparkleUpdateExecutor::Dependencies>(services);
}

// The result is not complete: `CustomUpdateExecutor`'s constructor also requires `processRunner`
// and `unknownPromotionAuthenticator`, so the caller must set both before constructing the
// executor.
CustomUpdateExecutor::Dependencies customExecutorDependencies(const ArtifactExecutorServices& services) {
    return sharedDependencies<CustomUpdateExecutor::Dependencies>(services);
}

}  // namespace tandrel
