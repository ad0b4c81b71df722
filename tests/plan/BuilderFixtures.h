/*
 * Makes the inputs that plan builders take and takes their results apart. installationOf and
 * answer describe an installed app and an update for it, tied together by the app's id; the
 * answer's 2.0 and 200 are newer than the installation's default 1.0 and 1. failure and errorOf
 * unwrap an expected error, and on a mismatch they record a test failure and return a default
 * value, so the caller can go on. treeDigest is meant to be taken before and after a call and
 * compared.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/AppInstallation.h"
#include "model/InstalledAppFingerprint.h"
#include "model/TypedPlanError.h"
#include "model/UpdateInfo.h"

namespace tandrel::test {

// The text must parse, because the result is dereferenced without a test.
inline Url url(std::string_view text) { return *Url::parse(text); }

// Every path under the folder, and every regular file's bytes and modification time, digested, so
// a test can show that nothing was written.
inline std::string treeDigest(const std::filesystem::path& root) {
    std::vector<std::string> texts;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        texts.push_back(entry.path().string());
        if (entry.is_regular_file()) {
            std::ifstream file(entry.path(), std::ios::binary);
            texts.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
            texts.push_back(
                std::to_string(std::filesystem::last_write_time(entry.path()).time_since_epoch().count()));
        }
    }
    // The directory iterator promises no order, so without sorting two digests of the same tree
    // could differ.
    std::sort(texts.begin(), texts.end());
    return lengthPrefixedSHA256Hex(texts);
}

inline AppInstallation installationOf(const std::filesystem::path& bundle, std::string version = "1.0",
                                      std::optional<std::string> build = "1",
                                      HomebrewStatus status = HomebrewStatus::unknown(),
                                      std::string bundleIdentifier = "com.example.fixture") {
    return AppInstallation::make(std::nullopt, "Fixture", std::move(bundleIdentifier), std::move(version),
                                 std::move(build), bundle, std::nullopt, std::nullopt, std::nullopt, std::move(status),
                                 1.7e9, std::nullopt);
}

inline UpdateInfo answer(const AppInstallation& app, std::string provider,
                         std::map<std::string, std::string> payload) {
    UpdateInfo info;
    info.id = Uuid::random();
    info.appId = app.id;
    info.providerIdentifier = std::move(provider);
    info.latestVersion = "2.0";
    info.latestBuildNumber = "200";
    info.actionPayload = std::move(payload);
    return info;
}

template <class E>
E errorOf(const TypedPlanError& error) {
    // EXPECT records a wrong alternative and carries on, so the null case still has to be handled
    // below.
    const E* found = std::get_if<E>(&error);
    EXPECT_NE(found, nullptr) << "error alternative " << error.index();
    return found ? *found : E{};
}

// The error of a result that should have failed, as the alternative E.
template <class E, class T>
E failure(const std::expected<T, TypedPlanError>& result) {
    if (result) {
        ADD_FAILURE() << "expected an error";
        return E{};
    }
    return errorOf<E>(result.error());
}

}  // namespace tandrel::test
