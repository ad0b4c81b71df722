/*
 * Builds, queries and serialises a cask catalogue held as sorted vectors whose keys and tokens are
 * offsets into one text. CatalogBuilder (cask list) and CacheReader (cache file) both append
 * entries to an Assembly in reading order; Assembly::build then settles repeated keys, sorts them
 * and lays the winners out. Lookups are binary searches, so the vectors must stay in ascending key
 * order. Package marks sit as bits on a token's record entry, or in a separate set when the token
 * has no record. cacheJson writes the members that CacheReader reads back.
 */
#include "homebrew/HomebrewCaskCatalog.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/Json.h"
#include "base/JsonStreaming.h"
#include "homebrew/CaskJsonReadings.h"

namespace tandrel {

// What a reading collects, entry by entry and in the order it reads them, before the lookups are
// put together: the keys and tokens as pieces of one text of its own, and per lookup its entries.
// A key may come more than once; `build` settles each key as the reading's rules say, then lays
// the winners out compactly (each token's text once).
class HomebrewCaskCatalog::Assembly {
public:
    using Text = HomebrewCaskCatalog::Text;

    // A record under a key: a replacing entry wins over the ones before it, any other only when
    // it is the key's first. No record: the entry could not be read.
    struct RecordRead {
        Text key;
        Record record;
        // CatalogBuilder passes false for bundle owners, so the first cask naming an identifier
        // keeps it, and true for records, so a later cask with the same token takes over.
        // CacheReader always passes true, which makes the last entry win.
        bool replacing = true;
    };
    struct NameRead {
        Text key;
        Text token;  // absent: the entry could not be read
        bool replacing = true;
    };
    // The run [start, start + count) of listTokens.
    struct ListRead {
        Text key;
        std::uint32_t start = 0;
        std::uint32_t count = 0;
        // When false the run is empty, and a lastWins list that ends with this entry makes `build`
        // give up. The gathered rule does not look at it.
        bool readable = true;
    };
    // The cask list uses gathered, since each cask contributes runs of a single token. The cache
    // file uses lastWins, since its lists are already complete and a repeated key keeps its last
    // value.
    enum class Lists {
        gathered,  // a key's list is every token of its entries, ascending and without repeats
        lastWins,  // a key's list is its last entry's, as it stands
    };

    // Returns an offset and not a view, because later appends may move the text. Views are taken
    // only while settling, when nothing is added any more. Offsets and sizes have 32 bits, so the
    // text must stay below 4 GiB.
    Text add(std::string_view piece) {
        const Text text{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(piece.size())};
        text_.append(piece);
        return text;
    }

    std::vector<RecordRead> bundleOwners;
    std::vector<ListRead> bundleLists;
    std::vector<RecordRead> records;
    std::vector<NameRead> nameOwners;
    std::vector<ListRead> nameLists;
    // Shared by bundleLists and nameLists. Dropping list entries leaves their tokens here unused,
    // which does no harm because only runs named by an entry are read.
    std::vector<Text> listTokens;
    std::set<std::string> pkgBasedTokens;
    std::set<std::string> packageInstallerTokens;

    // None when the entry a key ends with could not be read.
    std::optional<HomebrewCaskCatalog> build(Lists lists) && {
        HomebrewCaskCatalog catalog;
        // The interner writes to the catalogue's text, while settled keys and tokens are views of
        // the assembly's own text_. Growing the one therefore leaves the views of the other
        // intact.
        Interner interner(catalog);

        std::vector<std::pair<std::string_view, Record>> owners;
        std::vector<std::pair<std::string_view, Record>> records;
        // Both record maps are settled before anything is laid out, and a key that ends with a
        // null record refuses the whole catalogue.
        if (!settleRecords(bundleOwners, owners) || !settleRecords(this->records, records)) return std::nullopt;
        // The raw entries can go as soon as they are settled: the settled pairs view text_, not
        // these vectors. Releasing each stage early keeps the raw, settled and final forms from
        // all being in memory together.
        release(bundleOwners);
        release(this->records);
        catalog.records_.reserve(records.size());
        // The settled records come in key order, so records_ ends up sorted as `find` needs.
        // Interning the key lets list tokens and name owners with the same text reuse it.
        for (auto& [key, record] : records) catalog.records_.push_back({interner.intern(key), std::move(record)});
        release(records);

        std::vector<SettledList> bundleLists;
        std::vector<std::string_view> bundleTokens;
        if (!settleLists(this->bundleLists, lists, bundleLists, bundleTokens)) return std::nullopt;
        release(this->bundleLists);
        // Copies a settled list into one unbroken run of catalog.tokens_. The start is taken
        // before the first push; interning in between may grow the text but adds nothing to
        // tokens_.
        const auto copyList = [&](const SettledList& list, const std::vector<std::string_view>& tokens) {
            const List placed{static_cast<std::uint32_t>(catalog.tokens_.size()), list.count};
            for (std::uint32_t at = 0; at < list.count; ++at) catalog.tokens_.push_back(interner.intern(tokens[list.start + at]));
            return placed;
        };
        // One entry is made per key even when only the owner map or only the list map holds it;
        // the half that is missing keeps its empty value. The join delivers a key once, so `add`
        // is enough here and the interner's lookup is not needed.
        joinByKey(owners, bundleLists, [&](std::string_view key, auto* owner, const SettledList* list) {
            HomebrewCaskCatalog::BundleEntry entry{catalog.add(key), {}, {}};
            if (owner != nullptr) {
                entry.owner = std::move(owner->second);
                ++catalog.bundleOwnerCount_;
            }
            if (list != nullptr) entry.tokens = copyList(*list, bundleTokens);
            catalog.bundles_.push_back(std::move(entry));
        });
        release(owners);
        release(bundleLists);
        release(bundleTokens);

        std::vector<std::pair<std::string_view, std::string_view>> names;
        if (!settleNames(names)) return std::nullopt;
        release(nameOwners);
        std::vector<SettledList> nameLists;
        std::vector<std::string_view> nameTokens;
        if (!settleLists(this->nameLists, lists, nameLists, nameTokens)) return std::nullopt;
        release(this->nameLists);
        joinByKey(names, nameLists, [&](std::string_view key, auto* owner, const SettledList* list) {
            HomebrewCaskCatalog::NameEntry entry{catalog.add(key), {}, {}};
            if (owner != nullptr) {
                entry.owner = interner.intern(owner->second);
                ++catalog.nameOwnerCount_;
            }
            if (list != nullptr) entry.tokens = copyList(*list, nameTokens);
            catalog.names_.push_back(entry);
        });

        // The marks are set once records_ is complete and sorted, because a token's mark belongs
        // on its record entry whenever it has one.
        for (const auto& token : pkgBasedTokens) catalog.setPackageBased(token, true);
        for (const auto& token : packageInstallerTokens) catalog.setInstallsPackage(token, true);
        catalog.text_.shrink_to_fit();
        catalog.tokens_.shrink_to_fit();
        catalog.bundles_.shrink_to_fit();
        catalog.records_.shrink_to_fit();
        catalog.names_.shrink_to_fit();
        return catalog;
    }

private:
    struct SettledList {
        std::string_view key;
        std::uint32_t start = 0;  // in the settled tokens
        std::uint32_t count = 0;
    };

    // Each token's text once in the catalogue's text.
    class Interner {
    public:
        // Hash and Equal hold a pointer to the string object and not to its characters, since each
        // new piece may move the buffer. The catalogue itself must stay where it is while the
        // interner is in use.
        explicit Interner(HomebrewCaskCatalog& catalog)
            : catalog_(catalog), texts_(0, Hash{&catalog.text_}, Equal{&catalog.text_}) {}

        Text intern(std::string_view piece) {
            if (const auto found = texts_.find(piece); found != texts_.end()) return *found;
            // The text has to be in the catalogue before the insert, because hashing a Text reads
            // the characters at its offset.
            const Text text = catalog_.add(piece);
            texts_.insert(text);
            return text;
        }

    private:
        // Both overloads must hash the same characters: a search with a string_view has to reach
        // the bucket in which the equal Text was stored.
        struct Hash {
            using is_transparent = void;
            const std::string* text;
            std::size_t operator()(std::string_view piece) const { return std::hash<std::string_view>{}(piece); }
            std::size_t operator()(Text piece) const { return (*this)(std::string_view(*text).substr(piece.offset, piece.size)); }
        };
        struct Equal {
            using is_transparent = void;
            const std::string* text;
            std::string_view of(Text piece) const { return std::string_view(*text).substr(piece.offset, piece.size); }
            std::string_view of(std::string_view piece) const { return piece; }
            bool operator()(const auto& a, const auto& b) const { return of(a) == of(b); }
        };
        HomebrewCaskCatalog& catalog_;
        std::unordered_set<Text, Hash, Equal> texts_;
    };

    std::string_view view(Text text) const { return std::string_view(text_).substr(text.offset, text.size); }

    template <class T>
    static void release(std::vector<T>& values) {
        // Swapping with an empty vector gives the storage back; clear() would keep the capacity.
        std::vector<T>().swap(values);
    }

    // Calls settle with each key's entries, in order of key and, for one key, of reading.
    template <class Entry, class Settle>
    bool forEachKey(const std::vector<Entry>& entries, Settle&& settle) const {
        // Indexes are sorted in place of the entries. The sort must be stable, since both the
        // first-wins and the last-wins rules rely on equal keys staying in reading order. Keys b,
        // a, b at 0, 1, 2 give the order 1, 0, 2, so settle sees a with {1} and then b with {0,
        // 2}.
        std::vector<std::uint32_t> order(entries.size());
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return view(entries[a].key) < view(entries[b].key); });
        for (std::size_t first = 0; first < order.size();) {
            const std::string_view key = view(entries[order[first]].key);
            std::size_t end = first + 1;
            while (end < order.size() && view(entries[order[end]].key) == key) ++end;
            // One refused key ends the walk. What was settled up to then is incomplete, and the
            // callers in `build` drop it by returning nullopt.
            if (!settle(key, std::span<const std::uint32_t>(order).subspan(first, end - first))) return false;
            first = end;
        }
        return true;
    }

    bool settleRecords(const std::vector<RecordRead>& entries,
                       std::vector<std::pair<std::string_view, Record>>& settled) const {
        return forEachKey(entries, [&](std::string_view key, std::span<const std::uint32_t> group) {
            const RecordRead* kept = nullptr;
            // The first entry is kept until a replacing one comes. With the flags false, false,
            // true, false the third entry wins: it replaces the first, and the fourth may not
            // replace it. A group has at least one entry, so `kept` is set afterwards.
            for (const std::uint32_t at : group)
                if (kept == nullptr || entries[at].replacing) kept = &entries[at];
            // Only the winner has to be readable; a null record that a later entry replaced does
            // not count.
            if (!kept->record) return false;
            settled.emplace_back(key, kept->record);
            return true;
        });
    }

    bool settleNames(std::vector<std::pair<std::string_view, std::string_view>>& settled) const {
        return forEachKey(nameOwners, [&](std::string_view key, std::span<const std::uint32_t> group) {
            const NameRead* kept = nullptr;
            for (const std::uint32_t at : group)
                if (kept == nullptr || nameOwners[at].replacing) kept = &nameOwners[at];
            // The rule is the one for records, with an absent token in the place of a null record.
            if (!kept->token.present()) return false;
            settled.emplace_back(key, view(kept->token));
            return true;
        });
    }

    bool settleLists(const std::vector<ListRead>& entries, Lists rule, std::vector<SettledList>& settled,
                     std::vector<std::string_view>& tokens) const {
        return forEachKey(entries, [&](std::string_view key, std::span<const std::uint32_t> group) {
            const auto start = static_cast<std::uint32_t>(tokens.size());
            // The last list is copied with its order and repeats, because the cache file's lists
            // are taken as they stand.
            if (rule == Lists::lastWins) {
                const ListRead& last = entries[group.back()];
                if (!last.readable) return false;
                for (std::uint32_t at = 0; at < last.count; ++at) tokens.push_back(view(listTokens[last.start + at]));
            } else {
                // Sorting and removing repeats touch only the tail that begins at `start`, so
                // lists settled for earlier keys stay as they are. Runs holding b, a and b become
                // a, b with a count of 2.
                for (const std::uint32_t index : group)
                    for (std::uint32_t at = 0; at < entries[index].count; ++at)
                        tokens.push_back(view(listTokens[entries[index].start + at]));
                std::sort(tokens.begin() + start, tokens.end());
                tokens.erase(std::unique(tokens.begin() + start, tokens.end()), tokens.end());
            }
            settled.push_back({key, start, static_cast<std::uint32_t>(tokens.size()) - start});
            return true;
        });
    }

    // Calls join(key, owner or null, list or null) for each key of either, in order of key.
    template <class Owner, class Join>
    static void joinByKey(std::vector<Owner>& owners, const std::vector<SettledList>& lists, Join&& join) {
        // Merges two inputs that are both ascending and hold each key once. Owners a, c and lists
        // b, c give the calls a with an owner only, b with a list only, and c with both. The calls
        // come in key order, which is what leaves the catalogue's vectors sorted.
        std::size_t o = 0;
        std::size_t l = 0;
        while (o < owners.size() || l < lists.size()) {
            if (l == lists.size() || (o < owners.size() && owners[o].first < lists[l].key)) {
                join(owners[o].first, &owners[o], static_cast<const SettledList*>(nullptr));
                ++o;
            } else if (o == owners.size() || lists[l].key < owners[o].first) {
                join(lists[l].key, static_cast<Owner*>(nullptr), &lists[l]);
                ++l;
            } else {
                join(owners[o].first, &owners[o], &lists[l]);
                ++o;
                ++l;
            }
        }
    }

    std::string text_;
};

namespace {

using nlohmann::json;
using Assembly = HomebrewCaskCatalog::Assembly;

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

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Indexes casks one at a time. The order of `add` calls matters: the first cask keeps a contested
// bundle identifier, while a later cask takes over a record or an app name it really installs.
// `finish` consumes the builder.
class CatalogBuilder {
public:
    explicit CatalogBuilder(std::int64_t macOSMajorVersion) : macOSMajorVersion_(macOSMajorVersion) {}

    void add(const json& cask) {
        const auto token = caskString(cask, "token");
        const auto version = caskString(cask, "version");
        // Both checks stand before the first write to assembly_, so a skipped cask leaves nothing
        // behind, not even its names.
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
        // A variation found for this macOS version supplies the URLs and digests by architecture.
        // It also makes both architectures count as supported, whatever the cask says about them.
        if (variation) {
            info.archURLs = variation->archURLs;
            info.archSHA256 = variation->archSHA256;
        } else {
            info.archSHA256 = readCaskArchSHA256(cask);
        }
        const CaskArchitectureSupport support = readCaskArchitectureSupport(cask, info.url);
        info.supportsArm = variation ? true : support.arm;
        info.supportsIntel = variation ? true : support.intel;

        const auto tokenText = assembly_.add(*token);
        const std::string lowered = lowercasedToken(*token);
        // As a set it gives a cask one owner and one list entry per identifier, however many
        // artifacts repeat it, and puts info.bundleIds in ascending order.
        std::set<std::string> bundleIds;
        if (const auto artifacts = cask.find("artifacts"); artifacts != cask.end() && isArrayOfObjects(*artifacts)) {
            if (caskIsPackageBased(*artifacts)) assembly_.pkgBasedTokens.insert(lowered);
            if (caskHasPackageInstaller(*artifacts)) assembly_.packageInstallerTokens.insert(lowered);
            for (const auto& artifact : *artifacts) readArtifact(artifact, tokenText, bundleIds);
        }
        // Names from artifacts are recorded before the display names and the token. These two
        // never replace, so they win only a name that no earlier entry holds. The token "foo-bar"
        // gives the name "foo bar.app".
        for (const auto& name : namesOf(cask)) recordName(lowercasedToken(name) + ".app", tokenText, false);
        std::string tokenName = *token;
        std::replace(tokenName.begin(), tokenName.end(), '-', ' ');
        recordName(tokenName + ".app", tokenText, false);

        info.bundleIds.assign(bundleIds.begin(), bundleIds.end());
        // The record is made only after bundleIds is complete, as it is built from the info at
        // this point. The token's entry and each bundle identifier share this one record.
        const auto record = std::make_shared<const HomebrewCaskRecord>(info);
        for (const auto& identifier : bundleIds) {
            const auto key = assembly_.add(identifier);
            assembly_.bundleOwners.push_back({key, record, false});
            // The run starts at the current size, so it must be noted before its token is pushed:
            // with 7 tokens present, start 7 and count 1 cover the one added next.
            assembly_.bundleLists.push_back({key, static_cast<std::uint32_t>(assembly_.listTokens.size()), 1});
            assembly_.listTokens.push_back(tokenText);
        }
        assembly_.records.push_back({assembly_.add(lowered), record, true});
    }

    // The dereference needs `build` to succeed. That holds because the builder adds no null
    // record, gives each name its cask's token text, and uses the gathered rule, which refuses no
    // list.
    HomebrewCaskCatalog finish() && { return *std::move(assembly_).build(Assembly::Lists::gathered); }

private:
    using Text = Assembly::Text;

    static std::vector<std::string> namesOf(const json& cask) {
        const auto names = cask.find("name");
        if (names == cask.end() || !names->is_array()) return {};
        std::vector<std::string> texts;
        for (const auto& name : *names) {
            // One element that is not a string voids all the names: ["Foo", 3] gives none.
            // forEachString, in contrast, skips such an element and goes on.
            if (!name.is_string()) return {};
            texts.push_back(name.get<std::string>());
        }
        return texts;
    }

    // Collects two kinds of evidence from an artifact: bundle identifiers from what is quit,
    // forgotten or trashed on removal, and app names. Identifiers go to the caller's set, since
    // the record needs them all; names are recorded at once.
    void readArtifact(const json& artifact, Text token, std::set<std::string>& bundleIds) {
        if (const auto uninstall = artifact.find("uninstall"); uninstall != artifact.end() && uninstall->is_array()) {
            for (const auto& entry : *uninstall) {
                if (!entry.is_object()) continue;
                for (const std::string_view key : {std::string_view("quit"), std::string_view("pkgutil")})
                    forEachString(entry, key, [&](const std::string& identifier) { bundleIds.insert(lowercasedToken(identifier)); });
                if (const auto deleted = entry.find("delete"); deleted != entry.end() && deleted->is_array()) {
                    for (const auto& path : *deleted) {
                        if (!path.is_string()) continue;
                        const auto& text = path.get_ref<const std::string&>();
                        // A deleted path is weaker evidence than an installed app, so it does not
                        // take the name from an earlier holder. The suffix test is case-sensitive.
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
        // An installed app outranks names derived from titles, tokens or deleted paths. When two
        // casks install the same app name, the later one becomes the owner, and the name's list
        // still holds both.
        forEachString(artifact, "app", [&](const std::string& app) {
            recordName(lowercasedToken(lastPathComponentOfText(app)), token, true);
        });
    }

    // With replacement the name belongs to this cask; otherwise only when no cask holds it yet.
    void recordName(std::string_view name, Text token, bool replacing) {
        // The owner entry settles on one cask while the list entry gathers them all. If casks a
        // and b record the same name without replacing, the owner is a and the list is a, b.
        const auto key = assembly_.add(name);
        assembly_.nameOwners.push_back({key, token, replacing});
        assembly_.nameLists.push_back({key, static_cast<std::uint32_t>(assembly_.listTokens.size()), 1});
        assembly_.listTokens.push_back(token);
    }

    const std::int64_t macOSMajorVersion_;
    Assembly assembly_;
};

json infoJson(const HomebrewCaskInfo& info) {
    JsonWriter writer;
    info.toJson(writer);
    return std::move(writer).json();
}

// A member whose value is null counts as absent.
const json* presentMember(const json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

// Fills the catalogue from the cache file's entries as they are read, with the result a whole
// document would give: each map and set starts again where its member does (a repeated key keeps
// its last value), a record that cannot be decoded counts until a later entry under the same key
// replaces it, and finish judges each member by what the document holds at its end.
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
        switch (index) {
            case kBundleIdToToken:
            case kTokenToInfo: {
                const auto reader = JsonReader::of(value);
                // A record that cannot be decoded is stored as null and not dropped. Dropping it
                // would let an earlier entry under the same key win, although the document ends
                // with the unreadable one.
                auto info = reader ? HomebrewCaskInfo::fromJson(*reader) : std::unexpected(reader.error());
                auto& entries = index == kBundleIdToToken ? assembly_.bundleOwners : assembly_.records;
                entries.push_back({assembly_.add(key), info ? shared(*info) : nullptr, true});
                break;
            }
            case kCandidateAppNameToToken:
                assembly_.nameOwners.push_back(
                    {assembly_.add(key), value.is_string() ? assembly_.add(value.get_ref<const std::string&>())
                                                           : Assembly::Text{},
                     true});
                break;
            case kCandidateAppNameToTokens:
            case kBundleIdToTokens: {
                auto& lists = index == kBundleIdToTokens ? assembly_.bundleLists : assembly_.nameLists;
                const auto start = static_cast<std::uint32_t>(assembly_.listTokens.size());
                bool readable = value.is_array();
                if (readable) {
                    for (const auto& element : value) {
                        if (!element.is_string()) {
                            readable = false;
                            break;
                        }
                        assembly_.listTokens.push_back(assembly_.add(element.get_ref<const std::string&>()));
                    }
                }
                // Takes back the strings pushed before the bad element: ["a", 3] leaves listTokens
                // as it was and adds an entry with count 0 that is marked unreadable.
                if (!readable) assembly_.listTokens.resize(start);
                lists.push_back({assembly_.add(key), start,
                                 static_cast<std::uint32_t>(assembly_.listTokens.size()) - start, readable});
                break;
            }
            default:  // a set's element: one that is not a string spoils the set
                if (value.is_string()) {
                    set(index).insert(value.get<std::string>());
                } else {
                    unreadableElement_[index] = true;
                }
        }
    }

    std::expected<HomebrewCaskCatalog, Problem> finish(const json& root) && {
        if (!root.is_object()) return std::unexpected(Problem::undecodable);
        // Two verdicts are gathered: `decodable` turns false for damage, `complete` for a missing
        // set. Damage is reported first when both apply.
        bool decodable = true;
        bool complete = true;
        for (std::size_t index = 0; index < kMembers.size(); ++index) {
            const json* value = presentMember(root, kMembers[index]);
            const bool isSet = index == kPkgBasedTokens || index == kPackageInstallerTokens;
            if (value == nullptr) {
                clear(index);
                // The two record maps are required. A missing set only makes the cache outdated,
                // and so does a missing name map or bundle list map, which is empty after the
                // clear and is caught by someMapEmpty.
                if (index == kBundleIdToToken || index == kTokenToInfo) decodable = false;
                if (isSet) complete = false;
                continue;
            }
            if ((isSet ? !value->is_array() : !value->is_object()) || unreadableElement_[index]) decodable = false;
        }
        // A map with an entry at all holds a key once settled (or is refused).
        const bool someMapEmpty =
            assembly_.nameOwners.empty() || assembly_.nameLists.empty() || assembly_.bundleLists.empty();
        // The emptiness test stands above because `build` releases the entry vectors. The sharing
        // map has done its work once reading ends, so it is emptied before the layout.
        records_.clear();
        auto catalog = std::move(assembly_).build(Assembly::Lists::lastWins);
        if (!catalog || !decodable) return std::unexpected(Problem::undecodable);
        if (!complete || someMapEmpty) return std::unexpected(Problem::outdated);
        return std::move(*catalog);
    }

private:
    // The values are positions in kMembers, and memberIndex turns a name into one of them; the two
    // must keep the same order.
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
        // A name that is not listed gives kMembers.size(), which `begin` and `entry` test for in
        // order to ignore members they do not know.
        return static_cast<std::size_t>(std::find(kMembers.begin(), kMembers.end(), member) - kMembers.begin());
    }

    // Meant for the two set members only; an index other than kPkgBasedTokens yields the installer
    // set.
    std::set<std::string>& set(std::size_t index) {
        return index == kPkgBasedTokens ? assembly_.pkgBasedTokens : assembly_.packageInstallerTokens;
    }

    void clear(std::size_t index) {
        // The flag goes with the contents, so a bad element in an earlier occurrence of a set does
        // not spoil its repetition.
        unreadableElement_[index] = false;
        switch (index) {
            case kBundleIdToToken: assembly_.bundleOwners.clear(); break;
            case kTokenToInfo: assembly_.records.clear(); break;
            case kCandidateAppNameToToken: assembly_.nameOwners.clear(); break;
            case kCandidateAppNameToTokens: assembly_.nameLists.clear(); break;
            case kBundleIdToTokens: assembly_.bundleLists.clear(); break;
            default: set(index).clear();
        }
    }

    // The record last read for the token, shared by the entry just read when the two are the same.
    HomebrewCaskCatalog::Record shared(const HomebrewCaskInfo& info) {
        HomebrewCaskRecord record(info);
        if (const auto last = records_.find(record.token()); last != records_.end()) {
            // The whole record is compared, since the same token may come with different contents
            // under another key. Equal contents give the same pointer, so a cask with three bundle
            // identifiers is held once and not four times.
            if (*last->second == record) return last->second;
            // The entry is erased, not assigned to: its key views the old record's token, and that
            // record may be freed once the map lets go of it.
            records_.erase(last);
        }
        auto held = std::make_shared<const HomebrewCaskRecord>(std::move(record));
        records_.emplace(held->token(), held);
        return held;
    }

    Assembly assembly_;
    // Per member, whether an element of a set could not be read.
    std::array<bool, kMembers.size()> unreadableElement_{};
    // By the records' own token (the key views it), so that the two record maps hold one copy of each cask.
    std::unordered_map<std::string_view, HomebrewCaskCatalog::Record> records_;
};

}  // namespace

// ---- Lookups ----

template <class Entry>
const Entry* HomebrewCaskCatalog::find(const std::vector<Entry>& entries, const std::string& text, std::string_view key) {
    // Offsets mean something only against the text they were made for, so `text` must be the one
    // the entries belong to. The entries must ascend by the same byte order that string_view
    // compares with.
    const auto piece = [&](Text at) { return std::string_view(text).substr(at.offset, at.size); };
    const auto found = std::lower_bound(entries.begin(), entries.end(), key,
                                        [&](const Entry& entry, std::string_view wanted) { return piece(entry.key) < wanted; });
    // lower_bound stops at the first key that is not less than the wanted one, which may be a
    // larger key, so equality is tested separately.
    if (found == entries.end() || piece(found->key) != key) return nullptr;
    return &*found;
}

std::vector<std::string> HomebrewCaskCatalog::strings(List list) const {
    std::vector<std::string> values;
    values.reserve(list.count);
    for (std::uint32_t at = 0; at < list.count; ++at) values.emplace_back(view(tokens_[list.start + at]));
    return values;
}

const HomebrewCaskCatalog::Record* HomebrewCaskCatalog::bundleOwner(std::string_view bundleIdentifier) const {
    const BundleEntry* entry = find(bundles_, text_, bundleIdentifier);
    // An entry may exist for its token list alone; its owner is then null and reported as no
    // owner. The pointer leads into bundles_ and holds only while that vector is unchanged.
    return entry != nullptr && entry->owner ? &entry->owner : nullptr;
}

std::optional<std::vector<std::string>> HomebrewCaskCatalog::bundleTokens(std::string_view bundleIdentifier) const {
    const BundleEntry* entry = find(bundles_, text_, bundleIdentifier);
    if (entry == nullptr || !entry->tokens.present()) return std::nullopt;
    return strings(entry->tokens);
}

const HomebrewCaskCatalog::Record* HomebrewCaskCatalog::record(std::string_view token) const {
    const RecordEntry* entry = find(records_, text_, token);
    return entry != nullptr ? &entry->record : nullptr;
}

HomebrewCaskCatalog::Record* HomebrewCaskCatalog::record(std::string_view token) {
    // Dropping const is sound because this overload runs on a non-const catalogue. Assigning
    // through the pointer changes neither the entry's key nor its marks, nor the record that
    // bundle entries point to.
    return const_cast<Record*>(std::as_const(*this).record(token));
}

std::optional<std::string> HomebrewCaskCatalog::nameOwner(std::string_view name) const {
    const NameEntry* entry = find(names_, text_, name);
    if (entry == nullptr || !entry->owner.present()) return std::nullopt;
    return std::string(view(entry->owner));
}

std::optional<std::vector<std::string>> HomebrewCaskCatalog::nameTokens(std::string_view name) const {
    const NameEntry* entry = find(names_, text_, name);
    if (entry == nullptr || !entry->tokens.present()) return std::nullopt;
    return strings(entry->tokens);
}

HomebrewCaskCatalog::Text HomebrewCaskCatalog::add(std::string_view piece) {
    const Text text{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(piece.size())};
    text_.append(piece);
    return text;
}

bool HomebrewCaskCatalog::marked(std::string_view token, PackageMark which, const OtherTokens& others) const {
    // A token with a record is judged by its bits alone; the set is asked only about tokens
    // without one.
    if (const RecordEntry* entry = find(records_, text_, token)) return (entry->marks & which) != 0;
    return others.contains(token);
}

void HomebrewCaskCatalog::mark(std::string_view token, PackageMark which, OtherTokens& others, bool value) {
    // Mirrors the choice in `marked`. A token marked before its record existed would sit in
    // `others`, where `marked` does not look once a record is found, so records must be in place
    // first.
    if (const RecordEntry* found = find(records_, text_, token)) {
        auto& marks = const_cast<RecordEntry*>(found)->marks;
        // Other marks survive: with marks 1 and `which` 2, setting gives 3 and clearing gives 1
        // again. The cast narrows the int that the bit operators yield.
        marks = static_cast<std::uint8_t>(value ? marks | which : marks & ~which);
    } else if (value) {
        others.emplace(token);
    } else if (const auto other = others.find(token); other != others.end()) {
        others.erase(other);
    }
}

std::set<std::string> HomebrewCaskCatalog::markedTokens(PackageMark which, const OtherTokens& others) const {
    std::set<std::string> tokens(others.begin(), others.end());
    // Records ascend by key, so the end is a good hint. It affects only speed: a token that
    // belongs between those from `others` is still placed correctly.
    for (const auto& entry : records_)
        if ((entry.marks & which) != 0) tokens.emplace_hint(tokens.end(), view(entry.key));
    return tokens;
}

bool HomebrewCaskCatalog::operator==(const HomebrewCaskCatalog& other) const {
    // Records are compared by content, not by pointer; a null one equals only another null.
    const auto sameRecord = [](const Record& a, const Record& b) { return a ? b && *a == *b : !b; };
    const auto sameList = [&](List a, List b) {
        return a.present() == b.present() && strings(a) == other.strings(b);
    };
    // Offsets of equal texts may differ between two catalogues, so each side is read through its
    // own text and the characters are compared.
    const auto sameText = [&](Text a, Text b) {
        return a.present() == b.present() && (!a.present() || view(a) == other.view(b));
    };
    const auto same = [&](const auto& mine, const auto& theirs, auto&& sameValue) {
        return std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end(), [&](const auto& a, const auto& b) {
            return view(a.key) == other.view(b.key) && sameValue(a, b);
        });
    };
    return same(bundles_, other.bundles_,
                [&](const BundleEntry& a, const BundleEntry& b) {
                    return sameRecord(a.owner, b.owner) && sameList(a.tokens, b.tokens);
                }) &&
           same(records_, other.records_,
                [&](const RecordEntry& a, const RecordEntry& b) { return sameRecord(a.record, b.record); }) &&
           same(names_, other.names_,
                [&](const NameEntry& a, const NameEntry& b) {
                    return sameText(a.owner, b.owner) && sameList(a.tokens, b.tokens);
                }) &&
           packageBasedTokens() == other.packageBasedTokens() &&
           packageInstallerTokens() == other.packageInstallerTokens();
}

HomebrewCaskCatalog HomebrewCaskCatalog::index(const json& casks, std::int64_t macOSMajorVersion) {
    CatalogBuilder builder(macOSMajorVersion);
    // A value that is not an array gives an empty catalogue, whereas `read` reports a type
    // mismatch for it.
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
                // Counted before the type test, so the count covers elements that are not objects
                // and casks that the builder skips.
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
    json bundleOwners = json::object();
    json bundleLists = json::object();
    for (const auto& entry : bundles_) {
        const std::string key(view(entry.key));
        // An absent half is left out and not written as null, because the cache reader would take
        // null for an unreadable record, name owner or list.
        if (entry.owner) bundleOwners[key] = infoJson(entry.owner->info());
        if (entry.tokens.present()) bundleLists[key] = strings(entry.tokens);
    }
    json records = json::object();
    for (const auto& entry : records_) records[std::string(view(entry.key))] = infoJson(entry.record->info());
    json nameOwners = json::object();
    json nameLists = json::object();
    for (const auto& entry : names_) {
        const std::string key(view(entry.key));
        if (entry.owner.present()) nameOwners[key] = std::string(view(entry.owner));
        if (entry.tokens.present()) nameLists[key] = strings(entry.tokens);
    }
    json object = json::object();
    // The names must match CacheReader's kMembers. All seven members are written even when empty,
    // since an absent one changes the verdict when the cache is read.
    object["bundleIdToToken"] = std::move(bundleOwners);
    object["tokenToInfo"] = std::move(records);
    object["candidateAppNameToToken"] = std::move(nameOwners);
    object["candidateAppNameToTokens"] = std::move(nameLists);
    object["bundleIdToTokens"] = std::move(bundleLists);
    object["pkgBasedTokens"] = packageBasedTokens();
    object["packageInstallerTokens"] = packageInstallerTokens();
    return object;
}

namespace {

template <class Parse>
std::expected<HomebrewCaskCatalog, HomebrewCaskCatalog::CacheProblem> readCache(Parse&& parse) {
    CacheReader reader;
    JsonEntrySplit split;
    // The callbacks hold the reader by reference and run inside `parse`, so its state is complete
    // when `parse` returns and `finish` may consume it.
    split.begin = [&](std::string_view member) { reader.begin(member); };
    split.entry = [&](std::string_view member, std::string_view key, json&& value) {
        reader.entry(member, key, value);
        return true;
    };
    const auto root = parse(split);
    // A parse failure gives the same result as a damaged member; the parser's own error is not
    // passed on.
    if (!root) return std::unexpected(HomebrewCaskCatalog::CacheProblem::undecodable);
    return std::move(reader).finish(*root);
}

}  // namespace

std::expected<HomebrewCaskCatalog, HomebrewCaskCatalog::CacheProblem> HomebrewCaskCatalog::fromCacheText(
    std::string_view text, std::size_t maxBytes) {
    return readCache([&](const JsonEntrySplit& split) { return parseJsonEntryByEntry(text, split, maxBytes); });
}

std::expected<HomebrewCaskCatalog, HomebrewCaskCatalog::CacheProblem> HomebrewCaskCatalog::fromCachePieces(
    const std::function<std::optional<std::size_t>(char* buffer, std::size_t capacity)>& read, std::size_t textBytes,
    std::size_t maxBytes) {
    // Only the way the parser gets its text differs from fromCacheText; entries, verdicts and
    // result go through the same reader.
    return readCache(
        [&](const JsonEntrySplit& split) { return parseJsonEntryByEntry(read, textBytes, split, maxBytes); });
}

}  // namespace tandrel
