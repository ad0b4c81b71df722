#include "app/assembly/RecoveryAssembly.h"

#include "platform/CodeSigningAnchors.h"
#include "recovery/DurableAcceptedTrustDecisionStore.h"
#include "recovery/DurableUpdateTransactionJournal.h"
#include "recovery/RecoveredApplicationValidator.h"
#include "recovery/TransactionStoragePreflight.h"
#include "trust/StrictAppleCodeInspector.h"

namespace tandrel {

RecoveryAssembly::RecoveryAssembly(const GraphServices& graph)
    : trustDecisions_(std::make_unique<DurableAcceptedTrustDecisionStore>(
          DurableAcceptedTrustDecisionStore::defaultRootDirectory(graph.options.paths.applicationSupport))),
      journal_(std::make_unique<DurableUpdateTransactionJournal>(
          DurableUpdateTransactionJournal::defaultRootDirectory(graph.options.paths.applicationSupport))),
      storagePreflight_(std::make_unique<VolumeTransactionStoragePreflight>()),
      strictInspector_(std::make_unique<SecurityStrictAppleCodeInspector>(CodeSigningAnchors::production())),
      applicationValidator_(std::make_unique<DefaultRecoveredApplicationValidator>(*strictInspector_)) {}

RecoveryAssembly::~RecoveryAssembly() = default;

}  // namespace tandrel
