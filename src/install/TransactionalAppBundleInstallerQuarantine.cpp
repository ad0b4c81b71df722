#include "install/TransactionalAppBundleInstaller.h"
#include "process/ShellExecutor.h"
#include "recovery/DurableAcceptedTrustDecisionStore.h"

namespace tandrel {

std::expected<AcceptedTrustDecisionReceipt, AppBundleInstallerError> TransactionalAppBundleInstaller::removeAcceptedQuarantine(
    const std::filesystem::path& bundle, const AcceptedTrustDecision& decision,
    const DurableAcceptedTrustDecisionStore& store, std::stop_token stop) const {
    using Kind = AcceptedTrustDecisionError::Kind;
    const auto digest = artifactContentSHA256(bundle);
    if (!digest) return std::unexpected(AppBundleInstallerError(digest.error()));
    if (*digest != decision.artifactContentSHA256) {
        return std::unexpected(AppBundleInstallerError(AcceptedTrustDecisionError{Kind::artifactChangedAfterAcceptance}));
    }
    auto receipt = store.persist(decision);
    if (!receipt) return std::unexpected(AppBundleInstallerError(receipt.error()));

    // A cancelled run is not the end: the helper is asked all the same.
    const auto run = dependencies_.shell->run(dependencies_.tools.xattr.string(),
                                              {"-dr", "com.apple.quarantine", bundle.string()}, {}, {}, std::move(stop));
    if (run && run->succeeded) return std::move(*receipt);

    auto lifted = performPrivilegedBundleMutation(
        PrivilegedApplicationBundleRequest(PrivilegedApplicationBundleMutation::removeAcceptedQuarantine, bundle));
    if (lifted) return std::move(*receipt);
    if (const auto* repair = std::get_if<WardkeepRepairRequiredError>(&lifted.error())) {
        return std::unexpected(AppBundleInstallerError(*repair));
    }
    return std::unexpected(AppBundleInstallerError(AcceptedTrustDecisionError{Kind::quarantineMutationFailed}));
}

}  // namespace tandrel
