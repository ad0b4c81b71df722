/*
 * Turns one cask JSON object into plain values: versions, download addresses, digests, processor
 * support and bundle identifiers. The look-ups at the top answer null or none for a missing or
 * wrongly typed member, so a reading can try one source after another without checking types
 * itself. CaskLiveFacts::read runs the download readings over one object, and appliedTo lays the
 * result over an existing record. Nothing is kept between calls.
 */
#include "homebrew/CaskJsonReadings.h"

#include <algorithm>
#include <array>

#include "base/Json.h"
#include "base/Text.h"

namespace tandrel {

namespace {

using nlohmann::json;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The pointer leads into `object` itself, so it is valid only while that object lives unchanged. A
// value that is not an object gives null.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const json* objectMember(const json& object, std::string_view key) {
    const json* value = member(object, key);
    return value != nullptr && value->is_object() ? value : nullptr;
}

// Assigns a value to the architectures its lower-cased key names: "arm" to arm; "intel", else
// "x86", to intel. Answers whether it assigned anything.
bool assignByKey(const std::string& loweredKey, const std::string& value, HomebrewCaskArchValues& values) {
    bool assigned = false;
    if (contains(loweredKey, "arm")) values.arm = value, assigned = true;
    if (contains(loweredKey, "intel") || contains(loweredKey, "x86")) values.intel = value, assigned = true;
    return assigned;
}

std::optional<HomebrewCaskArchValues> valuesByKey(const json& object) {
    HomebrewCaskArchValues values;
    bool any = false;
    for (const auto& [key, value] : object.items()) {
        if (!value.is_string()) continue;
        // The call stands left of the || so that it runs for every string member; with `any`
        // first, the short circuit would skip the assignments after the first match.
        any = assignByKey(lowercasedToken(key), value.get<std::string>(), values) || any;
    }
    if (!any) return std::nullopt;
    return values;
}

// Rule 2 of the support reading over lower-cased items: none when neither architecture is seen.
std::optional<CaskArchitectureSupport> supportFromItems(const std::vector<std::string>& items) {
    bool arm = false;
    bool intel = false;
    for (const auto& item : items) {
        arm = arm || contains(item, "arm");
        intel = intel || contains(item, "intel") || contains(item, "x86");
    }
    if (intel) return CaskArchitectureSupport{arm, true};
    if (arm) return CaskArchitectureSupport{true, false};
    return std::nullopt;
}

std::vector<std::string> loweredKeys(const json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(lowercasedToken(key));
    return keys;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::string> caskString(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::string textBeforeComma(std::string_view text) { return std::string(text.substr(0, text.find(','))); }

bool isArrayOfObjects(const json& value) {
    if (!value.is_array()) return false;
    for (const auto& element : value)
        if (!element.is_object()) return false;
    return true;
}

// The first byte from 0x80 up drops the half-lowered copy and maps the original text as a whole,
// because a multi-byte character cannot be lowered byte by byte. Where char is signed, such bytes
// would be negative and slip past the comparison without the cast.
std::string lowercasedToken(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (static_cast<unsigned char>(c) >= 0x80) return toLower(text);
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

// Trailing slashes go first, so "/Applications/Foo.app/" still gives "Foo.app". The loop stops at
// one character, which leaves "/" for the root; text without a slash comes back whole.
std::string lastPathComponentOfText(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
    return std::string(path.substr(slash + 1));
}

bool caskHasPackageInstaller(const json& artifacts) {
    if (!artifacts.is_array()) return false;
    for (const auto& artifact : artifacts)
        if (artifact.is_object() && (artifact.contains("pkg") || artifact.contains("installer"))) return true;
    return false;
}

bool caskIsPackageBased(const json& artifacts) {
    if (caskHasPackageInstaller(artifacts)) return true;
    if (!artifacts.is_array()) return false;
    for (const auto& artifact : artifacts) {
        for (const std::string_view stanza : {std::string_view("uninstall"), std::string_view("zap")}) {
            const json* entries = member(artifact, stanza);
            if (entries == nullptr || !isArrayOfObjects(*entries)) continue;
            for (const auto& entry : *entries) {
                // "delete" counts under "uninstall" only; a "zap" entry that merely deletes files
                // does not make the cask package-based.
                if (stanza == "uninstall" && entry.contains("delete")) return true;
                if (entry.contains("pkgutil") || entry.contains("launchctl") || entry.contains("kext")) return true;
            }
        }
    }
    return false;
}

// An "arch" object that yields no value does not end the search: "url_specs" is tried next. Its
// word is returned as written, because only the test uses the lower-cased copy, so "ARM64" gives
// arm = "ARM64".
std::optional<HomebrewCaskArchValues> readCaskArchValues(const json& cask) {
    if (const json* arch = objectMember(cask, "arch")) {
        if (auto values = valuesByKey(*arch)) return values;
    }
    if (const json* specs = objectMember(cask, "url_specs")) {
        if (const auto word = caskString(*specs, "arch")) {
            const std::string lowered = lowercasedToken(*word);
            if (contains(lowered, "arm")) return HomebrewCaskArchValues{*word, std::nullopt};
            if (contains(lowered, "x86") || contains(lowered, "intel")) return HomebrewCaskArchValues{std::nullopt, *word};
        }
    }
    return std::nullopt;
}

std::optional<HomebrewCaskArchValues> readCaskArchSHA256(const json& cask) {
    if (const json* digests = objectMember(cask, "sha256")) return valuesByKey(*digests);
    return std::nullopt;
}

// The numbers jump from 15 to 26, so 16 to 25 give none, and readCaskVariation then gives none
// too.
std::optional<std::string_view> macOSReleaseName(std::int64_t majorVersion) {
    static constexpr std::array<std::pair<std::int64_t, std::string_view>, 8> kNames = {{
        {10, "catalina"},
        {11, "big_sur"},
        {12, "monterey"},
        {13, "ventura"},
        {14, "sonoma"},
        {15, "sequoia"},
        {26, "tahoe"},
        {27, "golden_gate"},
    }};
    for (const auto& [major, name] : kNames)
        if (major == majorVersion) return name;
    return std::nullopt;
}

// Treats the top-level "url" and "sha256" as the default download and the two entries for the
// release as overrides. Which processor the default serves is inferred from words in its URL and
// from "supported_platforms".
std::optional<CaskVariation> readCaskVariation(const json& cask, std::int64_t macOSMajorVersion) {
    const auto url = caskString(cask, "url");
    const json* variations = objectMember(cask, "variations");
    const auto release = macOSReleaseName(macOSMajorVersion);
    if (!url || variations == nullptr || !release) return std::nullopt;

    // For version 15 the two keys are "arm64_sequoia" and "sequoia"; the bare release name is the
    // Intel entry.
    const std::string armKey = "arm64_" + std::string(*release);
    const json* arm = objectMember(*variations, armKey);
    const json* intel = objectMember(*variations, *release);
    std::set<std::string> platforms;
    if (const json* listed = member(cask, "supported_platforms"); listed != nullptr && listed->is_array()) {
        for (const auto& platform : *listed)
            if (platform.is_string()) platforms.insert(platform.get<std::string>());
    }
    const auto digest = caskString(cask, "sha256");
    const std::string lowered = lowercasedToken(*url);
    const bool urlNamesArm = contains(lowered, "arm64") || contains(lowered, "aarch64");
    const bool urlNamesIntel = contains(lowered, "x86_64") || contains(lowered, "amd64") || contains(lowered, "intel");
    const auto intelURL = intel ? caskString(*intel, "url") : std::nullopt;
    const auto intelDigest = intel ? caskString(*intel, "sha256") : std::nullopt;

    // Without an arm entry the default has to be the arm download, and Intel needs a URL of its
    // own. For 15, a default "app-arm64.dmg" with "sequoia" giving "app-x64.dmg" yields those two
    // as arm and intel. A missing Intel digest stays empty, since the default digest goes to arm.
    if (arm == nullptr) {
        if (!(urlNamesArm || platforms.contains(armKey)) || !intelURL) return std::nullopt;
        return CaskVariation{{*url, *intelURL}, {digest, intelDigest}};
    }
    const auto armURL = caskString(*arm, "url");
    const auto armDigest = caskString(*arm, "sha256");
    // With an arm entry present, the default may stand in for Intel, but only when its URL or the
    // platform list names it so.
    const bool intelAllowed = urlNamesIntel || platforms.contains(std::string(*release));
    std::optional<std::string> chosenIntelURL = intelURL;
    if (!chosenIntelURL && intelAllowed) chosenIntelURL = *url;
    std::optional<std::string> chosenIntelDigest = intelDigest;
    if (!chosenIntelDigest && intelAllowed) chosenIntelDigest = digest;
    if (!chosenIntelURL) return std::nullopt;
    return CaskVariation{{armURL ? armURL : url, chosenIntelURL}, {armDigest ? armDigest : digest, chosenIntelDigest}};
}

CaskArchitectureSupport readCaskArchitectureSupport(const json& cask, const std::optional<std::string>& url) {
    if (const json* dependsOn = objectMember(cask, "depends_on")) {
        if (const auto arch = caskString(*dependsOn, "arch")) {
            const std::string lowered = lowercasedToken(*arch);
            if (contains(lowered, "arm")) return {true, false};
            if (contains(lowered, "x86") || contains(lowered, "intel")) return {false, true};
            // Any other word ends the search with both processors; the later sources are not
            // asked.
            return {true, true};
        }
    }
    if (const json* arch = member(cask, "arch")) {
        // Stays empty when "arch" has an unusable form, such as an array with a number among the
        // strings. A list without a known word falls through to the "sha256" keys as well.
        std::optional<std::vector<std::string>> items;
        if (arch->is_object()) {
            items = loweredKeys(*arch);
        } else if (arch->is_string()) {
            items = std::vector<std::string>{lowercasedToken(arch->get<std::string>())};
        } else if (arch->is_array() && std::all_of(arch->begin(), arch->end(), [](const json& item) {
                       return item.is_string();
                   })) {
            items.emplace();
            for (const auto& item : *arch) items->push_back(lowercasedToken(item.get<std::string>()));
        }
        if (items) {
            if (auto support = supportFromItems(*items)) return *support;
        }
    }
    if (const json* digests = objectMember(cask, "sha256")) {
        if (auto support = supportFromItems(loweredKeys(*digests))) return *support;
    }
    if (!url) return {true, true};
    const std::string lowered = lowercasedToken(*url);
    const bool arm = contains(lowered, "arm64") || contains(lowered, "aarch64");
    const bool intel = contains(lowered, "x86_64") || contains(lowered, "intel") || contains(lowered, "amd64");
    // "universal" outranks a processor word, so "app-universal-arm64.dmg" gives both. A URL
    // without any known word also gives both, while "app-x86_64.dmg" gives {false, true}.
    if (contains(lowered, "universal") || (!arm && !intel)) return {true, true};
    return {arm, intel};
}

void bundleIdentifierFromRemovalPath(std::string_view path, std::set<std::string>& identifiers) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
    std::string_view name = path;
    const std::string lowered = lowercasedToken(name);
    static constexpr std::array<std::string_view, 7> kPrefixes = {"com.", "org.", "net.", "io.", "app.", "co.", "me."};
    // The prefixes are looked for anywhere in the name, so "group.com.example.tool" passes as
    // well.
    if (std::none_of(kPrefixes.begin(), kPrefixes.end(), [&](std::string_view p) { return contains(lowered, p); })) {
        return;
    }
    // Each ending is tried once, in this order, on what the one before left. The comparison
    // respects case: "com.Example.App.plist" loses ".plist" but not ".App".
    for (const std::string_view suffix : {".plist", ".savedState", ".app"}) {
        if (endsWith(name, suffix)) name.remove_suffix(suffix.size());
    }
    std::string cleaned(name);
    std::erase(cleaned, '*');
    cleaned = trimWhitespace(cleaned);
    // Stops names that passed the prefix test by chance: "Telecom.plist" contains "com.", but once
    // its ending is cut only "Telecom" is left, without a dot.
    if (cleaned.empty() || cleaned.find('.') == std::string::npos) return;
    identifiers.insert(lowercasedToken(cleaned));
}

std::optional<CaskLiveFacts> CaskLiveFacts::read(const json& cask, std::int64_t macOSMajorVersion) {
    const auto version = caskString(cask, "version");
    if (!version) return std::nullopt;
    CaskLiveFacts facts;
    facts.version = textBeforeComma(*version);
    facts.url = caskString(cask, "url");
    facts.archValues = readCaskArchValues(cask);
    facts.variation = readCaskVariation(cask, macOSMajorVersion);
    // This and the next reading look at the same member, which is either an object or a string, so
    // at most one of them gets a value.
    facts.archSHA256 = readCaskArchSHA256(cask);
    facts.sha256 = caskString(cask, "sha256");
    return facts;
}

HomebrewCaskInfo CaskLiveFacts::appliedTo(const HomebrewCaskInfo& old) const {
    HomebrewCaskInfo info = old;
    info.version = version;
    if (url) info.url = url;
    if (archValues) info.archValues = archValues;
    // The variation's digests replace the old ones even where they are empty, so that no old
    // digest is left beside a new URL. The digests of the "sha256" object count only without a
    // variation.
    if (variation) {
        info.archURLs = variation->archURLs;
        info.archSHA256 = variation->archSHA256;
    } else if (archSHA256) {
        info.archSHA256 = archSHA256;
    }
    if (sha256) info.sha256 = sha256;
    return info;
}

}  // namespace tandrel
