/*
 * Wires up the stores and checks that update recovery relies on, and tests whether a journal
 * folder can be used. The test is static and makes its own short-lived journal, so it needs no
 * assembly to exist first.
 */
#include "app/assembly/RecoveryAssembly.h"

#include "base/Files.h"
#include "platform/CodeSigningAnchors.h"
#include "recovery/DurableAcceptedTrustDecisionStore.h"
#include "recovery/DurableUpdateTransactionJournal.h"
#include "recovery/RecoveredApplicationValidator.h"
#include "recovery/TransactionStoragePreflight.h"
#include "trust/StrictAppleCodeInspector.h"

namespace tandrel {

// The validator keeps to the inspector built just before it, so strictInspector_ must stay
// declared ahead of applicationValidator_: members are initialised in declaration order.
RecoveryAssembly::RecoveryAssembly(const GraphServices& graph)
    : trustDecisions_(std::make_unique<DurableAcceptedTrustDecisionStore>(
          DurableAcceptedTrustDecisionStore::defaultRootDirectory(graph.options.paths.applicationSupport))),
      journal_(std::make_unique<DurableUpdateTransactionJournal>(
          DurableUpdateTransactionJournal::defaultRootDirectory(graph.options.paths.applicationSupport))),
      storagePreflight_(std::make_unique<VolumeTransactionStoragePreflight>()),
      strictInspector_(std::make_unique<SecurityStrictAppleCodeInspector>(CodeSigningAnchors::production())),
      applicationValidator_(std::make_unique<DefaultRecoveredApplicationValidator>(*strictInspector_)) {}

// Defaulted here, where the member types are complete; the header only forward-declares them, and
// unique_ptr cannot delete an incomplete type.
RecoveryAssembly::~RecoveryAssembly() = default;

std::expected<std::filesystem::path, std::string> RecoveryAssembly::usableJournalFolder(
    const std::filesystem::path& applicationSupport) {
    const DurableUpdateTransactionJournal journal(DurableUpdateTransactionJournal::defaultRootDirectory(applicationSupport));
    if (journal.ensureRootDirectory()) return journal.folder();
    // Runs only after a refusal, to learn the reason: an error supplies its own description, while
    // success leaves the folder's openness to others as the explanation.
    const auto folder = createPrivateFolder(journal.folder());
    return std::unexpected("Tandrel cannot keep its update records in " + journal.folder().string() + ": " +
                           (folder ? std::string("others can open that folder.") : folder.error().description()) +
                           " Make it a folder of your own that only you can open, then open Tandrel again.");
}

}  // namespace tandrel
