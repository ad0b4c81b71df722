#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "app/assembly/Graph.h"

namespace tandrel {

class DurableAcceptedTrustDecisionStore;
class DurableUpdateTransactionJournal;
class RecoveredApplicationValidating;
class StrictAppleCodeInspecting;
class VolumeTransactionStoragePreflight;

// The records of an update that must survive a crash, in the program's Application Support
// folder (nothing is created on disk before the first write): the accepted trust decisions in
// "AcceptedTrustDecisions/v1", the transaction journal in "UpdateTransactions/v1", the storage
// preflight over the real volumes, and the check of an installed application against a journal
// record (its team under the production anchors) for backup rotation and start-up recovery.
// Built before the install path, which writes them, and destroyed after it.
class RecoveryAssembly {
public:
    explicit RecoveryAssembly(const GraphServices& graph);

    // The folder of the program's update journal in this Application Support folder, as the
    // journal reaches it (its links resolved), once the journal's own folder check accepts it
    // (what must live with the journal, the instance lock, is kept there); else the sentence that
    // tells the user why not and what to do.
    static std::expected<std::filesystem::path, std::string> usableJournalFolder(
        const std::filesystem::path& applicationSupport);
    ~RecoveryAssembly();
    RecoveryAssembly(const RecoveryAssembly&) = delete;
    RecoveryAssembly& operator=(const RecoveryAssembly&) = delete;

    DurableAcceptedTrustDecisionStore& trustDecisions() const { return *trustDecisions_; }
    DurableUpdateTransactionJournal& journal() const { return *journal_; }
    VolumeTransactionStoragePreflight& storagePreflight() const { return *storagePreflight_; }
    RecoveredApplicationValidating& applicationValidator() const { return *applicationValidator_; }

private:
    std::unique_ptr<DurableAcceptedTrustDecisionStore> trustDecisions_;
    std::unique_ptr<DurableUpdateTransactionJournal> journal_;
    std::unique_ptr<VolumeTransactionStoragePreflight> storagePreflight_;
    std::unique_ptr<StrictAppleCodeInspecting> strictInspector_;
    std::unique_ptr<RecoveredApplicationValidating> applicationValidator_;
};

}  // namespace tandrel
