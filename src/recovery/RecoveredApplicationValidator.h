#pragma once

#include <filesystem>

#include "recovery/UpdateTransactionRecord.h"

namespace tandrel {

class StrictAppleCodeInspecting;

// Whether the application at a location is the one a journal record expects. Never fails:
// every problem reads as false.
class RecoveredApplicationValidating {
public:
    virtual ~RecoveredApplicationValidating() = default;
    virtual bool validate(const std::filesystem::path& application,
                          const DurableExpectedApplicationIdentity& expected) const = 0;
};

// The bundle's fingerprint must exist and carry the expected bundle identifier, version and build
// (both absent, or both present and equal); with an expected team the signature must also pass
// strict inspection for that team. Path, executable date and code-directory hash play no part: a
// bundle of the same version touched or re-signed by the same team still passes.
class DefaultRecoveredApplicationValidator final : public RecoveredApplicationValidating {
public:
    explicit DefaultRecoveredApplicationValidator(const StrictAppleCodeInspecting& inspector) : inspector_(inspector) {}
    bool validate(const std::filesystem::path& application,
                  const DurableExpectedApplicationIdentity& expected) const override;

private:
    const StrictAppleCodeInspecting& inspector_;
};

}  // namespace tandrel
