#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <expected>

#include <nlohmann/json_fwd.hpp>

#include "homebrew/BrewJob.h"
#include "model/HomebrewOutdatedItem.h"
#include "model/UpdateLicenseReview.h"
#include "process/ShellExecutor.h"

namespace tandrel {

// The verdict of one package's preflight: upgrade it, nothing to do, or do not run it (with the
// reason and what the job row offers afterwards).
struct BrewUpgradeDisposition {
    enum class Kind { ready, current, attention };
    Kind kind = Kind::ready;
    std::string message;                          // attention only
    BrewJobFollowUp followUp = BrewJobFollowUp::none;  // attention only

    static BrewUpgradeDisposition ready() { return {}; }
    static BrewUpgradeDisposition current() { return {Kind::current, {}, BrewJobFollowUp::none}; }
    static BrewUpgradeDisposition attention(std::string message, BrewJobFollowUp followUp) {
        return {Kind::attention, std::move(message), followUp};
    }
    bool operator==(const BrewUpgradeDisposition&) const = default;
};

struct PreparedBrewUpgrade {
    HomebrewOutdatedItem item;
    BrewUpgradeDisposition disposition;
    std::optional<UpdateLicenseReview> licenseReview;  // a ready cask's only

    bool operator==(const PreparedBrewUpgrade&) const = default;
};

// Why a preflight gave no verdict: a check failed (`commandFailed` with the message shown), the
// command could not run, brew's answer was not JSON, or the caller cancelled.
struct BrewPreflightError {
    enum class Kind { commandFailed, runFailed, invalidJSON, cancelled };
    Kind kind = Kind::commandFailed;
    std::string message;

    std::string description() const { return message; }
    bool operator==(const BrewPreflightError&) const = default;
};

// Asks Homebrew again, in JSON, what a selected package is now, before an upgrade job is queued
// for it: "brew info --formula|--cask --json=v2 NAME", then "brew outdated … --json=v2 NAME".
// Keeps no state between calls. Blocks while brew runs; call it off the UI thread.
struct HomebrewUpgradePreflight {
    static constexpr std::string_view kInvalidName = "Invalid Homebrew package name.";
    static constexpr std::string_view kUnverifiable =
        "Homebrew could not verify this package. Try again or scan for updates.";
    static constexpr std::string_view kUnreadableAnswer = "Homebrew's answer could not be read. Try again or scan for updates.";
    static constexpr std::string_view kMetadataUnverified = "Package metadata could not be verified. Try again.";
    static constexpr std::string_view kNotInstalled = "This package is no longer installed. Scan for updates again.";
    static constexpr std::string_view kPinned = "This formula is pinned in Homebrew. Unpin it before upgrading.";
    static constexpr std::string_view kUnreadableCheck = "The update check returned unreadable package metadata.";
    static constexpr std::string_view kDifferentPackage = "The update check returned a different package.";
    static constexpr std::string_view kVersionsUnverified = "The installed and available versions could not be verified.";
    static constexpr std::string_view kAppStoreManaged = "This app is managed by the App Store. Update it from Apps.";
    static constexpr std::string_view kUpdateFromApps =
        "Update this installed application from Apps so its installed version can be verified.";
    static constexpr std::string_view kPublisherInstaller = "This package requires its publisher's installer or updater.";

    std::shared_ptr<ShellExecutor> shell;
    // An "app" artifact name to its installed copy, or none.
    std::function<std::optional<std::filesystem::path>(const std::string& appName)> appURL;

    // Only the item's name is read.
    std::expected<PreparedBrewUpgrade, BrewPreflightError> prepare(const HomebrewOutdatedItem& item,
                                                                   HomebrewOutdatedKind kind,
                                                                   std::stop_token stop = {}) const;

    // Runs the command and decodes its standard output as a JSON object. Exit status 1 is
    // accepted only with a non-empty list of objects under `requiredKey`.
    std::expected<nlohmann::json, BrewPreflightError> runJSON(const std::string& commandLine,
                                                               const std::optional<std::string>& requiredKey,
                                                               std::stop_token stop) const;

    static bool matchesPackage(const nlohmann::json& entry, std::string_view name);
    static bool requiresManualInstaller(const nlohmann::json& artifact);
    // The value under `key` when it is a list of JSON objects.
    static const nlohmann::json* jsonArray(const nlohmann::json& object, std::string_view key);
};

// The review of one batch's verdicts, as the alert shows it.
struct BrewUpgradeReviewText {
    std::string informative;   // "<n> packages can be upgraded. Other packages will remain unchanged."
    std::string detail;        // attention lines and licence explanations, an empty line apart
    std::string confirmTitle;  // "Upgrade Eligible Packages", or "Show Results" when none is eligible
    int detailHeight = 80;     // points: 80 under 240 characters, else characters / 3, at most 280

    static BrewUpgradeReviewText make(const std::vector<PreparedBrewUpgrade>& prepared);
};

}  // namespace tandrel
