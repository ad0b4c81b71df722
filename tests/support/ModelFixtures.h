#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "model/AppInstallation.h"
#include "model/AppUpdateInfo.h"
#include "model/PackageVerification.h"

namespace tandrel::test {

// A minimal installation record: name "App", status unknown, modified at a fixed instant.
AppInstallation makeInstallation(std::string currentVersion, std::optional<std::string> buildNumber = std::nullopt,
                                 std::string bundleIdentifier = "com.example.app",
                                 std::filesystem::path location = "/Applications/App.app",
                                 std::optional<std::string> providerIdentifier = std::nullopt);

// A minimal candidate for the installation "com.example.app" at "/Applications/App.app".
AppUpdateInfo makeCandidate(std::string latestVersion, std::optional<std::string> latestBuildNumber = std::nullopt,
                            std::optional<std::string> providerIdentifier = std::nullopt,
                            std::map<std::string, std::string> actionPayload = {});

// A valid package profile (through the validating constructor): the identifier, sources and
// target as given; teams, package identifiers and receipts as given or one of each.
PackageVerificationProfile makePackageProfile(std::string identifier, std::set<SourceIdentifier> sources,
                                              std::string targetBundleIdentifier,
                                              std::set<std::string> teams = {"ABCDE12345"},
                                              std::set<std::string> packages = {"com.example.pkg"},
                                              std::vector<std::string> receipts = {},
                                              std::set<std::string> prefixes = {"/Applications/App.app"});

}  // namespace tandrel::test
