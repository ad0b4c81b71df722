#include "homebrew/HomebrewCaskCatalog.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "base/Json.h"
#include "homebrew/CaskJsonReadings.h"

namespace tandrel {

namespace {

using nlohmann::json;

// True for the JSON value true, or the number 1 when the value is not a Boolean.
bool isFlagSet(const json& cask, std::string_view key) {
    const auto found = cask.find(key);
    if (found == cask.end()) return false;
    if (found->is_boolean()) return found->get<bool>();
    return found->is_number() && found->get<double>() == 1;
}

// Calls `visit` with each string of a member that is a string or an array (other elements skipped).
template <class Visit>
void forEachString(const json& object, std::string_view key, Visit&& visit) {
    const auto found = object.find(key);
    if (found == object.end()) return;
    if (found->is_string()) {
        visit(found->get_ref<const std::string&>());
    } else if (found->is_array()) {
        for (const auto& element : *found)
            if (element.is_string()) visit(element.get_ref<const std::string&>());
    }
}

// Ascending and without repeats.
std::vector<std::string> sortedUnique(std::vector<std::string> values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

class CatalogBuilder {
public:
    explicit CatalogBuilder(std::int64_t macOSMajorVersion) : macOSMajorVersion_(macOSMajorVersion) {}

    void add(const json& cask) {
        const auto token = caskString(cask, "token");
        const auto version = caskString(cask, "version");
        if (!token || !version) return;
        if (isFlagSet(cask, "disabled") || isFlagSet(cask, "deprecated") || caskString(cask, "disable_reason")) return;

        HomebrewCaskInfo info;
        info.token = *token;
        info.version = textBeforeComma(*version);
        info.homepage = caskString(cask, "homepage");
        info.url = caskString(cask, "url");
        info.sha256 = caskString(cask, "sha256");
        info.archValues = readCaskArchValues(cask);
        const auto variation = readCaskVariation(cask, macOSMajorVersion_);
        if (variation) {
            info.archURLs = variation->archURLs;
            info.archSHA256 = variation->archSHA256;
        } else {
            info.archSHA256 = readCaskArchSHA256(cask);
        }
        const CaskArchitectureSupport support = readCaskArchitectureSupport(cask, info.url);
        info.supportsArm = variation ? true : support.arm;
        info.supportsIntel = variation ? true : support.intel;

        const std::string lowered = lowercasedToken(*token);
        std::set<std::string> bundleIds;
        if (const auto artifacts = cask.find("artifacts"); artifacts != cask.end() && isArrayOfObjects(*artifacts)) {
            if (caskIsPackageBased(*artifacts)) catalog_.pkgBasedTokens.insert(lowered);
            if (caskHasPackageInstaller(*artifacts)) catalog_.packageInstallerTokens.insert(lowered);
            for (const auto& artifact : *artifacts) readArtifact(artifact, *token, bundleIds);
        }
        for (const auto& name : namesOf(cask)) recordName(lowercasedToken(name) + ".app", *token, false);
        std::string tokenName = *token;
        std::replace(tokenName.begin(), tokenName.end(), '-', ' ');
        recordName(tokenName + ".app", *token, false);

        info.bundleIds.assign(bundleIds.begin(), bundleIds.end());
        const auto record = std::make_shared<const HomebrewCaskInfo>(std::move(info));
        for (const auto& identifier : bundleIds) {
            catalog_.bundleIdToToken.try_emplace(identifier, record);
            bundleIdTokens_[identifier].push_back(*token);
        }
        catalog_.tokenToInfo.insert_or_assign(lowered, record);
    }

    HomebrewCaskCatalog finish() && {
        for (auto& [name, tokens] : nameTokens_)
            catalog_.candidateAppNameToTokens.emplace_hint(catalog_.candidateAppNameToTokens.end(), name,
                                                           sortedUnique(std::move(tokens)));
        for (auto& [identifier, tokens] : bundleIdTokens_)
            catalog_.bundleIdToTokens.emplace_hint(catalog_.bundleIdToTokens.end(), identifier,
                                                   sortedUnique(std::move(tokens)));
        return std::move(catalog_);
    }

private:
    static std::vector<std::string> namesOf(const json& cask) {
        const auto names = cask.find("name");
        if (names == cask.end() || !names->is_array()) return {};
        std::vector<std::string> texts;
        for (const auto& name : *names) {
            if (!name.is_string()) return {};
            texts.push_back(name.get<std::string>());
        }
        return texts;
    }

    void readArtifact(const json& artifact, const std::string& token, std::set<std::string>& bundleIds) {
        if (const auto uninstall = artifact.find("uninstall"); uninstall != artifact.end() && uninstall->is_array()) {
            for (const auto& entry : *uninstall) {
                if (!entry.is_object()) continue;
                for (const std::string_view key : {std::string_view("quit"), std::string_view("pkgutil")})
                    forEachString(entry, key, [&](const std::string& identifier) { bundleIds.insert(lowercasedToken(identifier)); });
                if (const auto deleted = entry.find("delete"); deleted != entry.end() && deleted->is_array()) {
                    for (const auto& path : *deleted) {
                        if (!path.is_string()) continue;
                        const auto& text = path.get_ref<const std::string&>();
                        if (endsWith(text, ".app")) recordName(lowercasedToken(lastPathComponentOfText(text)), token, false);
                    }
                }
            }
        }
        if (const auto zap = artifact.find("zap"); zap != artifact.end() && zap->is_array()) {
            for (const auto& entry : *zap) {
                if (!entry.is_object()) continue;
                forEachString(entry, "trash", [&](const std::string& path) { bundleIdentifierFromRemovalPath(path, bundleIds); });
            }
        }
        forEachString(artifact, "app", [&](const std::string& app) {
            recordName(lowercasedToken(lastPathComponentOfText(app)), token, true);
        });
    }

    // With replacement the name belongs to this cask; otherwise only when no cask holds it yet.
    void recordName(std::string name, const std::string& token, bool replacing) {
        nameTokens_[name].push_back(token);
        if (replacing) {
            catalog_.candidateAppNameToToken.insert_or_assign(std::move(name), token);
        } else {
            catalog_.candidateAppNameToToken.try_emplace(std::move(name), token);
        }
    }

    const std::int64_t macOSMajorVersion_;
    HomebrewCaskCatalog catalog_;
    std::map<std::string, std::vector<std::string>> nameTokens_;
    std::map<std::string, std::vector<std::string>> bundleIdTokens_;
};

json infoJson(const HomebrewCaskInfo& info) {
    JsonWriter writer;
    info.toJson(writer);
    return std::move(writer).json();
}

template <class Map>
json infoMapJson(const Map& map) {
    json object = json::object();
    for (const auto& [key, record] : map) object[key] = infoJson(*record);
    return object;
}

const json* presentMember(const json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

bool readStrings(const json& value, std::vector<std::string>& out) {
    if (!value.is_array()) return false;
    for (const auto& element : value) {
        if (!element.is_string()) return false;
        out.push_back(element.get<std::string>());
    }
    return true;
}

// Fills the catalogue from the cache file's entries as they are read, with the result a whole
// document would give: each map and set starts again where its member does (a repeated key keeps
// its last value), a record that cannot be decoded is remembered by its key until a later entry
// under the same key replaces it, and finish judges each member by what the document holds at its end.
class CacheReader {
public:
    using Problem = HomebrewCaskCatalog::CacheProblem;

    void begin(std::string_view member) {
        const std::size_t index = memberIndex(member);
        if (index < kMembers.size()) clear(index);
    }

    void entry(std::string_view member, std::string_view key, const json& value) {
        const std::size_t index = memberIndex(member);
        if (index >= kMembers.size()) return;
        std::string name(key);
        auto& unreadable = unreadable_[index];
        const auto keep = [&](auto& map, auto&& read) {
            if (!read) {
                map.erase(name);
                unreadable.insert(std::move(name));
                return;
            }
            unreadable.erase(name);
            map.insert_or_assign(std::move(name), std::move(*read));
        };
        switch (index) {
            case kBundleIdToToken:
            case kTokenToInfo: {
                auto& map = index == kBundleIdToToken ? catalog_.bundleIdToToken : catalog_.tokenToInfo;
                const auto reader = JsonReader::of(value);
                auto info = reader ? HomebrewCaskInfo::fromJson(*reader) : std::unexpected(reader.error());
                keep(map, info ? std::optional(shared(std::move(*info))) : std::nullopt);
                break;
            }
            case kCandidateAppNameToToken:
                keep(catalog_.candidateAppNameToToken,
                     value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt);
                break;
            case kCandidateAppNameToTokens:
            case kBundleIdToTokens: {
                std::vector<std::string> tokens;
                keep(index == kBundleIdToTokens ? catalog_.bundleIdToTokens : catalog_.candidateAppNameToTokens,
                     readStrings(value, tokens) ? std::optional(std::move(tokens)) : std::nullopt);
                break;
            }
            default:  // a set's element: one that is not a string spoils the set
                if (value.is_string()) {
                    set(index).insert(value.get<std::string>());
                } else {
                    unreadable.insert(std::string());
                }
        }
    }

    std::expected<HomebrewCaskCatalog, Problem> finish(const json& root) && {
        if (!root.is_object()) return std::unexpected(Problem::undecodable);
        bool decodable = true;
        bool complete = true;
        for (std::size_t index = 0; index < kMembers.size(); ++index) {
            const json* value = presentMember(root, kMembers[index]);
            const bool isSet = index == kPkgBasedTokens || index == kPackageInstallerTokens;
            if (value == nullptr) {
                clear(index);
                if (index == kBundleIdToToken || index == kTokenToInfo) decodable = false;
                if (isSet) complete = false;
                continue;
            }
            if ((isSet ? !value->is_array() : !value->is_object()) || !unreadable_[index].empty()) decodable = false;
        }
        if (!decodable) return std::unexpected(Problem::undecodable);
        if (!complete || catalog_.candidateAppNameToToken.empty() || catalog_.candidateAppNameToTokens.empty() ||
            catalog_.bundleIdToTokens.empty()) {
            return std::unexpected(Problem::outdated);
        }
        return std::move(catalog_);
    }

private:
    enum : std::size_t {
        kBundleIdToToken,
        kTokenToInfo,
        kCandidateAppNameToToken,
        kCandidateAppNameToTokens,
        kBundleIdToTokens,
        kPkgBasedTokens,
        kPackageInstallerTokens,
    };
    static constexpr std::array<std::string_view, 7> kMembers = {
        "bundleIdToToken",          "tokenToInfo",      "candidateAppNameToToken", "candidateAppNameToTokens",
        "bundleIdToTokens",         "pkgBasedTokens",   "packageInstallerTokens",
    };

    static std::size_t memberIndex(std::string_view member) {
        return static_cast<std::size_t>(std::find(kMembers.begin(), kMembers.end(), member) - kMembers.begin());
    }

    std::set<std::string>& set(std::size_t index) {
        return index == kPkgBasedTokens ? catalog_.pkgBasedTokens : catalog_.packageInstallerTokens;
    }

    void clear(std::size_t index) {
        unreadable_[index].clear();
        switch (index) {
            case kBundleIdToToken: catalog_.bundleIdToToken.clear(); break;
            case kTokenToInfo: catalog_.tokenToInfo.clear(); break;
            case kCandidateAppNameToToken: catalog_.candidateAppNameToToken.clear(); break;
            case kCandidateAppNameToTokens: catalog_.candidateAppNameToTokens.clear(); break;
            case kBundleIdToTokens: catalog_.bundleIdToTokens.clear(); break;
            default: set(index).clear();
        }
    }

    // The record last read for the token, shared by the entry just read when the two are the same.
    HomebrewCaskCatalog::Record shared(HomebrewCaskInfo&& info) {
        auto& last = records_[info.token];
        if (last && *last == info) return last;
        last = std::make_shared<const HomebrewCaskInfo>(std::move(info));
        return last;
    }

    HomebrewCaskCatalog catalog_;
    // Per member, the keys of entries that could not be read (the empty key for a set's elements).
    std::array<std::set<std::string>, kMembers.size()> unreadable_;
    // By the records' own token, so that the two record maps hold one copy of each cask.
    std::map<std::string, HomebrewCaskCatalog::Record> records_;
};

bool sameRecords(const std::map<std::string, HomebrewCaskCatalog::Record>& a,
                 const std::map<std::string, HomebrewCaskCatalog::Record>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const auto& x, const auto& y) { return x.first == y.first && *x.second == *y.second; });
}

}  // namespace

bool HomebrewCaskCatalog::operator==(const HomebrewCaskCatalog& other) const {
    return sameRecords(bundleIdToToken, other.bundleIdToToken) && sameRecords(tokenToInfo, other.tokenToInfo) &&
           bundleIdToTokens == other.bundleIdToTokens && candidateAppNameToToken == other.candidateAppNameToToken &&
           candidateAppNameToTokens == other.candidateAppNameToTokens && pkgBasedTokens == other.pkgBasedTokens &&
           packageInstallerTokens == other.packageInstallerTokens;
}

HomebrewCaskCatalog HomebrewCaskCatalog::index(const json& casks, std::int64_t macOSMajorVersion) {
    CatalogBuilder builder(macOSMajorVersion);
    if (casks.is_array()) {
        for (const auto& cask : casks)
            if (cask.is_object()) builder.add(cask);
    }
    return std::move(builder).finish();
}

std::expected<HomebrewCaskCatalog::Read, JsonError> HomebrewCaskCatalog::read(std::string_view text,
                                                                              std::int64_t macOSMajorVersion,
                                                                              std::size_t maxBytes) {
    CatalogBuilder builder(macOSMajorVersion);
    std::size_t count = 0;
    const JsonArraySplit split{
        .path = {},
        .begin = {},
        .element =
            [&](json&& cask, std::size_t /*index*/) {
                ++count;
                if (!cask.is_object()) return false;
                builder.add(cask);
                return true;
            },
    };
    const auto document = parseJsonSplitting(text, split, maxBytes);
    if (!document) return std::unexpected(document.error());
    if (!document->is_array())
        return std::unexpected(json_detail::typeMismatch("Array", *document, {}));
    return Read{std::move(builder).finish(), count};
}

json HomebrewCaskCatalog::cacheJson() const {
    json object = json::object();
    object["bundleIdToToken"] = infoMapJson(bundleIdToToken);
    object["tokenToInfo"] = infoMapJson(tokenToInfo);
    object["candidateAppNameToToken"] = candidateAppNameToToken;
    object["candidateAppNameToTokens"] = candidateAppNameToTokens;
    object["bundleIdToTokens"] = bundleIdToTokens;
    object["pkgBasedTokens"] = pkgBasedTokens;
    object["packageInstallerTokens"] = packageInstallerTokens;
    return object;
}

std::expected<HomebrewCaskCatalog, HomebrewCaskCatalog::CacheProblem> HomebrewCaskCatalog::fromCacheText(
    std::string_view text, std::size_t maxBytes) {
    CacheReader reader;
    JsonEntrySplit split;
    split.begin = [&](std::string_view member) { reader.begin(member); };
    split.entry = [&](std::string_view member, std::string_view key, json&& value) {
        reader.entry(member, key, value);
        return true;
    };
    const auto root = parseJsonEntryByEntry(text, split, maxBytes);
    if (!root) return std::unexpected(CacheProblem::undecodable);
    return std::move(reader).finish(*root);
}

}  // namespace tandrel
