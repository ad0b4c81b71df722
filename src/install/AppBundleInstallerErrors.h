#pragma once

#include <optional>
#include <string>

#include "model/UpdateErrorCategory.h"
#include "recovery/AppBundleRecoveryErrors.h"

namespace tandrel {

// A check or step of the bundle installer failed; the message is the user-facing sentence.
struct TransactionalInstallError {
    std::string message;

    bool operator==(const TransactionalInstallError&) const = default;
    std::string description() const { return message; }
};

// The replacement bundle's identifier is missing (missingIdentifier: expected) or differs
// (unexpectedIdentifier: expected, actual).
struct AppBundleIdentityValidationError {
    enum class Kind { missingIdentifier, unexpectedIdentifier };
    Kind kind;
    std::string expected;
    std::optional<std::string> actual = std::nullopt;

    static AppBundleIdentityValidationError missingIdentifier(std::string expected) {
        return {Kind::missingIdentifier, std::move(expected), std::nullopt};
    }
    static AppBundleIdentityValidationError unexpectedIdentifier(std::string expected, std::string actual) {
        return {Kind::unexpectedIdentifier, std::move(expected), std::move(actual)};
    }

    bool operator==(const AppBundleIdentityValidationError&) const = default;
    std::string description() const;
};

UpdateErrorCategory updateErrorCategory(const AppBundleIdentityValidationError& error);  // bundleIdentityMismatch

}  // namespace tandrel
