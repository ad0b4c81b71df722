/*
 * Works out which GitHub repository an installed application belongs to, from files inside its
 * bundle. Values from package.json and Info.plist go through one text search,
 * gitHubRepositoryInText, while the electron-updater configuration already holds owner and
 * repository as separate fields and is used as parsed. A missing, unreadable or malformed file
 * gives no hint and no error, so callers cannot tell these cases apart. repositorySearchNames
 * needs no file: it turns the application's name into candidate repository names.
 */
#include "sources/GitHubRepositoryEvidence.h"

#include <algorithm>
#include <array>

#include "base/Files.h"
#include "base/Json.h"
#include "base/Regex.h"
#include "base/Text.h"
#include "model/AppInstallation.h"
#include "sources/ElectronUpdaterParsing.h"

namespace tandrel {

namespace {

constexpr std::uintmax_t kBundleFileMaxBytes = 8 * 1024 * 1024;

// A file inside another application's bundle: a regular file of at most 8 MiB, whoever owns it.
std::optional<std::string> readBundleFile(const std::filesystem::path& file) {
    auto bytes = guardedRead(file, GuardedReadOptions{.requireRegularFile = true,
                                                      .requireOwnedByUser = false,
                                                      .refuseReadableByOthers = false,
                                                      .refuseWritableByOthers = false,
                                                      .maxBytes = kBundleFileMaxBytes});
    // The reason for a refusal is dropped here: a file that is too large, not regular or
    // unreadable looks the same to the callers.
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

bool itemExists(const std::filesystem::path& path) {
    // The item itself is examined, not the target of a link, so a dangling link counts as
    // existing. An error leaves an unknown status, which counts as absent, and nothing is thrown.
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

std::string trimSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// An empty replacement deletes the character, which is how the name without spaces is made below.
std::string replaceAll(std::string text, char from, std::string_view to) {
    std::string out;
    for (const char c : text) {
        if (c == from) out += to;
        else out += c;
    }
    return out;
}

}  // namespace

std::optional<GitHubRepositoryHint> gitHubRepositoryInText(std::string_view text) {
    // Compiled on first use and shared by later calls. The owner group accepts anything except a
    // slash, so a match alone does not prove that the pair is a usable repository name.
    static const Regex pattern = Regex::fromLiteral(R"(github\.com/([^/]+)/([^/\s]+))",
                                                    RegexOptions{.caseInsensitive = true});
    const auto match = pattern.firstMatch(text);
    if (!match) return std::nullopt;
    std::string repository = match->group(2);
    // A query or fragment is not part of the name; left on, it would change the request path.
    repository = repository.substr(0, repository.find_first_of("?#"));
    // Punctuation has to go before the ".git" test, because it can hide that ending: "tool.git)."
    // first becomes "tool.git" and then "tool".
    while (!repository.empty() && (repository.back() == '.' || repository.back() == ',' || repository.back() == ')'))
        repository.pop_back();
    if (repository.ends_with(".git")) repository.resize(repository.size() - 4);
    return GitHubRepositoryHint{match->group(1), std::move(repository)};
}

std::optional<GitHubRepositoryHint> electronUpdaterRepository(const std::filesystem::path& bundle) {
    const auto resources = bundle / "Contents" / "Resources";
    for (const auto& file : {resources / "app-update.yml", resources / "app.asar.unpacked" / "app-update.yml"}) {
        if (!itemExists(file)) continue;
        const auto text = readBundleFile(file);
        if (!text) return std::nullopt;
        const auto config = ElectronUpdaterParsing::parseUpdateConfig(*text);
        if (!config) return std::nullopt;
        // A configuration for another kind of feed holds a different alternative of the variant,
        // so the pointer is null and the search ends.
        const auto* github = std::get_if<ElectronUpdaterParsing::GitHubFeed>(&*config);
        if (!github) return std::nullopt;
        return GitHubRepositoryHint{github->owner, github->repo};
    }
    return std::nullopt;
}

std::optional<GitHubRepositoryHint> packageJSONRepository(const std::filesystem::path& bundle) {
    const auto resources = bundle / "Contents" / "Resources";
    for (const auto& file : {resources / "app" / "package.json", resources / "app.asar.unpacked" / "package.json"}) {
        if (!itemExists(file)) continue;
        const auto text = readBundleFile(file);
        // Unlike in the electron-updater lookup, a file that cannot be read or parsed does not end
        // the search; the next location still gets its turn.
        if (!text) continue;
        const auto json = parseJson(*text);
        if (!json || !json->is_object()) continue;
        const auto repository = json->find("repository");
        if (repository != json->end()) {
            // npm allows both forms: a plain string, or an object with the address under "url". If
            // neither names GitHub, control falls through to the homepage and then to the next
            // file.
            if (repository->is_string()) {
                if (auto hint = gitHubRepositoryInText(repository->get<std::string>())) return hint;
            } else if (repository->is_object()) {
                const auto url = repository->find("url");
                if (url != repository->end() && url->is_string()) {
                    if (auto hint = gitHubRepositoryInText(url->get<std::string>())) return hint;
                }
            }
        }
        const auto homepage = json->find("homepage");
        if (homepage != json->end() && homepage->is_string()) {
            if (auto hint = gitHubRepositoryInText(homepage->get<std::string>())) return hint;
        }
    }
    return std::nullopt;
}

std::optional<GitHubRepositoryHint> infoPlistRepository(const AppInstallation& installation) {
    const auto plist = readPropertyListFile(installation.installLocation / "Contents" / "Info.plist");
    if (!plist) return std::nullopt;
    const auto* dictionary = plist->asDictionary();
    if (!dictionary) return std::nullopt;
    return infoPlistTextRepository(*dictionary);
}

std::optional<GitHubRepositoryHint> infoPlistTextRepository(const PropertyList::Dictionary& info) {
    for (const std::string_view key : {"CFBundleGetInfoString", "NSHumanReadableCopyright", "CSResourcesFileMapped"}) {
        const auto found = info.find(std::string(key));
        if (found == info.end()) continue;
        const auto* text = found->second.asString();
        // A value that is not text is skipped like a missing key, so the remaining keys are still
        // tried.
        if (!text) continue;
        if (auto hint = gitHubRepositoryInText(*text)) return hint;
    }
    return std::nullopt;
}

std::vector<std::string> repositorySearchNames(std::string_view applicationName) {
    static constexpr std::array<std::string_view, 9> kSuffixes = {
        " Launcher", " Imager", " App", " Client", " Desktop", " for Mac", " for macOS", " Uninstaller", " Helper",
    };
    std::string stripped(applicationName);
    // Each suffix is tested once, in list order, against the name as shortened so far: "Acme
    // Helper App" loses " App" and then " Helper". The match is case-sensitive, so lower-casing
    // has to wait until afterwards.
    for (const auto suffix : kSuffixes) {
        if (stripped.ends_with(suffix)) stripped.resize(stripped.size() - suffix.size());
    }
    std::vector<std::string> names;
    const auto add = [&names](std::string name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    };
    if (auto primary = trimSpacesAndTabs(toLower(stripped)); !primary.empty()) names.push_back(std::move(primary));
    // Both remaining forms start from the whole name, suffix included: "Acme Desktop" gives
    // "acme", "acme-desktop" and "acmedesktop", while "Acme" gives one entry. Trimming comes first
    // so that outer blanks do not turn into hyphens.
    const std::string whole = trimSpacesAndTabs(toLower(applicationName));
    add(replaceAll(whole, ' ', "-"));
    add(replaceAll(whole, ' ', ""));
    return names;
}

}  // namespace tandrel
