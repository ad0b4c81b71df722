#include <sys/xattr.h>

#include <cerrno>

#include "base/TreeWalk.h"
#include "install/TransactionalAppBundleInstaller.h"
#include "process/ShellExecutor.h"
#include "recovery/DurableAcceptedTrustDecisionStore.h"

namespace tandrel {

namespace {

constexpr const char* kQuarantineAttribute = "user.com.apple.quarantine";

// Whether the bundle folder or anything below it (links not followed) carries the quarantine
// attribute; also true when that cannot be told for every entry.
bool carriesQuarantine(const std::filesystem::path& bundle) {
    auto carries = [](const char* path) {
        if (::lgetxattr(path, kQuarantineAttribute, nullptr, 0) >= 0) return true;
        return errno != ENODATA && errno != ENOTSUP;
    };
    if (carries(bundle.c_str())) return true;
    bool found = false;
    const int walked = walkTree(bundle, [&](const TreeItem& item) {
        found = carries(item.path);
        return found ? TreeStep::stop : TreeStep::next;
    });
    return found || walked != 0;
}

}  // namespace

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
    // Nothing in the tree carries the attribute (an update that Tandrel downloaded and unpacked
    // itself): there is nothing for xattr to remove, and no tool is started for it.
    if (!carriesQuarantine(bundle)) return std::move(*receipt);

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
