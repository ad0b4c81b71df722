#pragma once

#include "install/TransactionalAppBundleInstaller.h"
#include "recovery/StartupRecoveryCoordinator.h"

namespace tandrel {

// Recovery's moves and removals through the bundle installer's own operations, unchanged: the
// privileged helper stays the fallback for the staging, backup and failed-target names.
class DefaultRecoveryFileMutator final : public RecoveryFileMutating {
public:
    explicit DefaultRecoveryFileMutator(const TransactionalAppBundleInstaller& installer) : installer_(installer) {}

    std::expected<void, RecoveryFileOperationError> moveItem(const std::filesystem::path& source,
                                                             const std::filesystem::path& destination) override {
        return wrap(installer_.moveItem(source, destination));
    }
    std::expected<void, RecoveryFileOperationError> removeItem(
        const std::filesystem::path& item, const std::optional<std::filesystem::path>& related) override {
        return wrap(installer_.removeItem(item, related));
    }

private:
    static std::expected<void, RecoveryFileOperationError> wrap(const std::expected<void, AppBundleInstallerError>& result) {
        if (result) return {};
        return std::unexpected(RecoveryFileOperationError{describe(result.error())});
    }

    const TransactionalAppBundleInstaller& installer_;
};

}  // namespace tandrel
