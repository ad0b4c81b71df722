#pragma once

namespace tandrel {

// The privileged helper cannot be used for a protected command: macOS must first approve it under
// Login Items & Extensions (requiresApproval), or it must be repaired from Settings > Advanced.
struct WardkeepRepairRequiredError {
    bool requiresApproval = false;

    bool operator==(const WardkeepRepairRequiredError&) const = default;
};

// The helper check that precedes every protected command failed before an update command was sent.
struct ProtectedUpdatePreflightError {
    WardkeepRepairRequiredError underlying;

    bool operator==(const ProtectedUpdatePreflightError&) const = default;
};

}  // namespace tandrel
