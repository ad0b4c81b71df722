#pragma once

// A catalogue shaped like Homebrew's: names, homepages, URL templates with architecture values,
// digests, app/pkg artifacts, uninstall and zap stanzas (the cask with index i quits
// "com.example.app<n>" and installs "Example App <n>.app", n = i * stride), macOS variations.

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "homebrew/HomebrewCaskCatalog.h"
#include "homebrew/HomebrewCaskIndex.h"

namespace tandrel::bench {

// The casks of a generated program home: as many as Homebrew's index holds, matched to every second
// generated application (com.example.app0, com.example.app2, ...).
inline constexpr int kGeneratedCasks = 7000;
inline constexpr int kGeneratedCaskStride = 2;

inline std::string generatedCaskCatalogue(int count, int stride = 1) {
    nlohmann::json casks = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i * stride);
        const std::string token = "example-app-" + n;
        nlohmann::json cask = {
            {"token", token},
            {"full_token", token},
            {"name", nlohmann::json::array({"Example App " + n})},
            {"desc", "An application that does example things number " + n},
            {"homepage", "https://www.example" + n + ".com/"},
            {"version", "1." + std::to_string(i % 50) + ".3," + std::to_string(1000 + i)},
            {"url", "https://downloads.example" + n + ".com/releases/ExampleApp-#{arch}-1.2.3.dmg"},
            {"arch", {{"arm", "arm64"}, {"intel", "x86_64"}}},
            {"sha256", std::string(64, "0123456789abcdef"[i % 16])},
            {"auto_updates", i % 3 == 0},
            {"depends_on", {{"macos", {{">=", nlohmann::json::array({"12"})}}}}},
            {"artifacts",
             nlohmann::json::array({
                 {{"app", nlohmann::json::array({"Example App " + n + ".app"})}},
                 {{"uninstall", nlohmann::json::array({{{"quit", "com.example.app" + n},
                                               {"delete", nlohmann::json::array({"/Applications/Example Old " + n + ".app"})}}})}},
                 {{"zap", nlohmann::json::array({{{"trash", nlohmann::json::array({"~/Library/Preferences/com.example.app" + n + ".plist",
                                                              "~/Library/Caches/com.example.app" + n,
                                                              "~/Library/Application Support/Example App " + n})}}})}},
             })},
            {"disabled", i % 97 == 0},
            {"deprecated", false},
        };
        if (i % 10 == 0) cask["artifacts"].push_back({{"pkg", nlohmann::json::array({"Example" + n + ".pkg"})}});
        if (i % 7 == 0) {
            cask["variations"] = {{"arm64_sequoia", {{"url", "https://downloads.example" + n + ".com/arm.dmg"},
                                                     {"sha256", std::string(64, 'a')}}},
                                  {"sequoia", {{"url", "https://downloads.example" + n + ".com/intel.dmg"},
                                               {"sha256", std::string(64, 'b')}}}};
        }
        casks.push_back(std::move(cask));
    }
    return casks.dump();
}

// Writes the cask index a launch finds in its runtime folder `runtime` after an earlier download:
// `count` generated casks (see generatedCaskCatalogue). Their downloads point at a closed local
// port, so that a check's size probe is refused at once.
inline void writeGeneratedCaskIndex(const std::filesystem::path& runtime, int count, int stride) {
    std::string text = generatedCaskCatalogue(count, stride);
    for (std::size_t at = 0; (at = text.find("https://downloads.", at)) != std::string::npos;)
        text.replace(at, 8, "https://127.0.0.1:9/");
    const nlohmann::json catalogue = nlohmann::json::parse(text);
    const std::filesystem::path folder = runtime / "tandrel";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    std::ofstream(folder / std::string(HomebrewCaskIndex::kCacheFileName), std::ios::binary | std::ios::trunc)
        << HomebrewCaskCatalog::index(catalogue, 15).cacheJson().dump();
}

}  // namespace tandrel::bench
