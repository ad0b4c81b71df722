/*
 * Stores an accepted trust decision in its own sealed file and confirms it by reading the file
 * back. The decision is encoded and hashed alone, then wrapped with that hash in an envelope,
 * which an atomic write places under a name derived from the decision's id. The same name is then
 * read under guarded checks and compared with the values still in memory. A receipt is made only
 * after that comparison, so holding one means the read-back matched.
 */
#include "recovery/DurableAcceptedTrustDecisionStore.h"

#include <sys/stat.h>

#include <utility>

#include "base/Files.h"
#include "base/Log.h"
#include "base/Text.h"
#include "recovery/SealedRecordJson.h"

namespace tandrel {

namespace {

using Kind = AcceptedTrustDecisionError::Kind;

// A decision file holds one small object; anything near this is not one of ours.
constexpr std::uintmax_t kMaxDecisionFileBytes = 1024 * 1024;

std::unexpected<AcceptedTrustDecisionError> refuse(Kind kind) {
    return std::unexpected(AcceptedTrustDecisionError{kind});
}

std::unexpected<AcceptedTrustDecisionError> refuse(Kind kind, const std::string& why) {
    writeLog("Trust decision not stored: " + why, UpdateLogLevel::error, "TrustDecision");
    return refuse(kind);
}

}  // namespace

DurableAcceptedTrustDecisionStore::DurableAcceptedTrustDecisionStore(std::filesystem::path rootDirectory,
                                                                     BeforeMoveHook beforeMove)
    : rootDirectory_(std::move(rootDirectory)), beforeMove_(std::move(beforeMove)) {}

std::filesystem::path DurableAcceptedTrustDecisionStore::defaultRootDirectory(
    const std::filesystem::path& applicationSupport) {
    // The marker path is returned instead of an error, so construction still works and persist is
    // where the refusal appears.
    if (applicationSupport.empty()) return std::filesystem::path(unavailableRoot);
    return applicationSupport / "AcceptedTrustDecisions" / "v1";
}

std::filesystem::path DurableAcceptedTrustDecisionStore::fileURL(const Uuid& decisionID) const {
    return rootDirectory_ / (toLower(decisionID.text()) + ".json");
}

std::expected<AcceptedTrustDecisionReceipt, AcceptedTrustDecisionError> DurableAcceptedTrustDecisionStore::persist(
    const AcceptedTrustDecision& decision) const {
    // This must come before any folder work, since the marker path is not a folder to create or
    // narrow.
    if (rootDirectory_.native() == unavailableRoot) return refuse(Kind::applicationSupportUnavailable);

    auto decisionJSON = sealedRecordJSON(decision);
    if (!decisionJSON) return refuse(Kind::persistenceFailed, decisionJSON.error().description());
    // The hash covers the decision's JSON and not the envelope's, because an envelope cannot
    // contain its own hash.
    const std::string decisionSHA256 = sealedRecordSHA256(*decisionJSON);
    auto envelopeJSON = sealedRecordJSON(AcceptedTrustDecisionEnvelope{decision, decisionSHA256});
    if (!envelopeJSON) return refuse(Kind::persistenceFailed, envelopeJSON.error().description());

    // Our own real folder, private to the user (an existing one that others can reach is narrowed).
    if (auto folder = createPrivateFolder(rootDirectory_); !folder) {
        return refuse(Kind::persistenceFailed, folder.error().description());
    }

    // A decision is written once: whatever is at its name already (a file, a link) stays as it is.
    const std::filesystem::path final = fileURL(decision.id);
    struct stat existing {};
    // lstat does not follow links, so even a dangling link counts as something stored. This check
    // gives a precise log message; a file that appears after it is left to replaceExisting = false
    // below.
    if (::lstat(final.c_str(), &existing) == 0) {
        return refuse(Kind::persistenceFailed, "a file is already stored for decision " + decision.id.text());
    }
    AtomicWriteOptions write;
    write.mode = 0600;
    write.replaceExisting = false;
    write.beforeRename = beforeMove_;
    if (auto written = atomicWrite(final, *envelopeJSON, write); !written) {
        return refuse(Kind::persistenceFailed, written.error().description());
    }

    // Read back what the folder now holds under that name, as any durable record is read.
    GuardedReadOptions checks;
    checks.refuseAnyAccessByOthers = true;
    checks.maxBytes = kMaxDecisionFileBytes;
    auto stored = guardedRead(final, checks);
    if (!stored) return refuse(Kind::persistenceVerificationFailed, stored.error().description());
    auto envelope = decodeSealedRecord<AcceptedTrustDecisionEnvelope>(*stored, kMaxDecisionFileBytes);
    if (!envelope) return refuse(Kind::persistenceVerificationFailed, envelope.error().description());
    // The digest is compared with the one computed before the write, so a stored file whose
    // decision matches but whose seal was altered is still refused.
    if (envelope->decision != decision || envelope->decisionSHA256 != decisionSHA256) {
        return refuse(Kind::persistenceVerificationFailed,
                      "the stored decision " + decision.id.text() + " differs from the one written");
    }
    return AcceptedTrustDecisionReceipt{decision.id, decisionSHA256, final};
}

}  // namespace tandrel
