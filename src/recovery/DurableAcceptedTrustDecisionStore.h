#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "recovery/AcceptedTrustDecision.h"

namespace tandrel {

// The accepted trust decisions on disk: one hash-sealed JSON file per decision in a private
// folder ("AcceptedTrustDecisions/v1" in Tandrel's Application Support folder), each written
// once and never replaced, listed, changed or deleted. A plain value without locks or cache:
// persist runs on the caller's thread and may run on several at once (different decisions never
// share a name; of two writers of one id at most one succeeds).
class DurableAcceptedTrustDecisionStore {
public:
    // The root that stands for "no Application Support folder": every persist is refused.
    static constexpr std::string_view unavailableRoot = "/dev/null";

    // Called with the written, flushed temporary file just before it takes the final name; for
    // tests that change what lands there.
    using BeforeMoveHook = std::function<void(const std::filesystem::path& temporaryFile)>;

    explicit DurableAcceptedTrustDecisionStore(std::filesystem::path rootDirectory, BeforeMoveHook beforeMove = {});

    // "AcceptedTrustDecisions/v1" in the program's Application Support folder, or the unavailable
    // root when there is none (an empty path).
    static std::filesystem::path defaultRootDirectory(const std::filesystem::path& applicationSupport);

    const std::filesystem::path& rootDirectory() const { return rootDirectory_; }

    // Stores the decision as given (its fields are not validated again) in "<id in lower case>.json":
    // the folder is created or narrowed to 0700, the envelope
    // {"decision":{...},"decisionSHA256":"..."} (canonical JSON, "/" written "\/", dates as seconds
    // since 2001, the digest over the decision encoded alone) is written to a 0600 temporary file,
    // flushed, moved to the final name only when nothing is there, and the folder flushed. The file
    // is then read back under the durable-record checks (our own regular file, not open to others,
    // at most 1 MiB) and must decode to the same decision and digest.
    // applicationSupportUnavailable: the unavailable root, nothing touched. persistenceFailed:
    // anything up to the flushed move, including a file already at the final name (left as it
    // was). persistenceVerificationFailed: the read-back; the final file then stays where it is.
    std::expected<AcceptedTrustDecisionReceipt, AcceptedTrustDecisionError> persist(
        const AcceptedTrustDecision& decision) const;

    // The file a decision is stored in.
    std::filesystem::path fileURL(const Uuid& decisionID) const;

private:
    std::filesystem::path rootDirectory_;
    BeforeMoveHook beforeMove_;
};

}  // namespace tandrel
