#pragma once

// A catalogue shaped like Homebrew's: names, homepages, URL templates with architecture values,
// digests, app/pkg artifacts, uninstall and zap stanzas (the cask with index n quits
// "com.example.app<n>" and installs "Example App <n>.app"), macOS variations.

#include <string>

#include <nlohmann/json.hpp>

namespace tandrel::bench {

inline std::string generatedCaskCatalogue(int count) {
    nlohmann::json casks = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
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

}  // namespace tandrel::bench
