#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/JsonError.h"
#include "homebrew/HomebrewCaskRecord.h"

namespace tandrel {

// The catalogue half of the cask index: the lookups built from Homebrew's cask catalogue and kept
// between runs in the index cache file (as seven maps there). Keys and the two sets are
// lower-cased; tokens given back keep the catalogue's spelling; token lists are ascending and
// without repeats.
//
// Held compactly, since it is the largest thing the program keeps for its whole run: the keys and
// tokens of all lookups lie in one text (each token once), an entry names its pieces by position,
// the token lists lie end to end in one array, and each lookup is an array sorted by key and
// searched by halving. A cask record is read-only and shared by the bundle identifiers and the
// token that name it; a change to a cask puts a new record in place of the old one, so a bundle
// identifier still holding the old record keeps its answer.
class HomebrewCaskCatalog {
public:
    using Record = std::shared_ptr<const HomebrewCaskRecord>;

    // The first cask, in catalogue order, that names the (lower-cased) bundle identifier.
    const Record* bundleOwner(std::string_view bundleIdentifier) const;
    // Every cask that names the bundle identifier.
    std::optional<std::vector<std::string>> bundleTokens(std::string_view bundleIdentifier) const;
    // The indexed cask of the lower-cased token; the last one wins for a repeated token. The
    // record can be replaced through the second form, never removed.
    const Record* record(std::string_view token) const;
    Record* record(std::string_view token);
    // The cask whose application could carry a bundle file name ("google chrome.app").
    std::optional<std::string> nameOwner(std::string_view name) const;
    // Every cask that yields the name.
    std::optional<std::vector<std::string>> nameTokens(std::string_view name) const;

    std::size_t bundleOwnerCount() const { return bundleOwnerCount_; }
    std::size_t nameOwnerCount() const { return nameOwnerCount_; }
    std::size_t recordCount() const { return records_.size(); }

    // Whether the (lower-cased) token's cask installs through a package or its removal removes
    // packages, services or files; whether it installs through an installer package. Held as marks
    // on the token's record entry (in sets of their own for tokens without one).
    bool isPackageBased(std::string_view token) const { return marked(token, kPackageBased, otherPackageBased_); }
    bool installsPackage(std::string_view token) const { return marked(token, kInstallsPackage, otherPackageInstallers_); }
    void setPackageBased(std::string_view token, bool value) { mark(token, kPackageBased, otherPackageBased_, value); }
    void setInstallsPackage(std::string_view token, bool value) {
        mark(token, kInstallsPackage, otherPackageInstallers_, value);
    }
    // Every token so marked.
    std::set<std::string> packageBasedTokens() const { return markedTokens(kPackageBased, otherPackageBased_); }
    std::set<std::string> packageInstallerTokens() const {
        return markedTokens(kInstallsPackage, otherPackageInstallers_);
    }

    // Compares the answers, not how they are held.
    bool operator==(const HomebrewCaskCatalog& other) const;

    // Indexes a catalogue array in one pass. Objects without a string token and version, and
    // disabled or deprecated casks, are left out. `macOSMajorVersion` picks the download
    // variation of the running release.
    static HomebrewCaskCatalog index(const nlohmann::json& casks, std::int64_t macOSMajorVersion);

    // Indexes the catalogue's text as `index` does, reading it cask by cask so that only one
    // cask's document is held at a time. Fails on text over maxBytes, text that is not JSON and
    // a document that is not an array of objects.
    struct Read;
    static std::expected<Read, JsonError> read(std::string_view text, std::int64_t macOSMajorVersion,
                                               std::size_t maxBytes);

    // The cache file's object: the seven maps ("bundleIdToToken", "bundleIdToTokens",
    // "tokenToInfo", "candidateAppNameToToken", "candidateAppNameToTokens"; the sets
    // "pkgBasedTokens" and "packageInstallerTokens" as arrays).
    nlohmann::json cacheJson() const;

    enum class CacheProblem {
        undecodable,  // not JSON, not the cache file's shape, or a record without token, version or bundleIds
        outdated,     // lacks the candidate-name maps or the package lists (written by an older index)
    };
    // Reads the cache file's text (at most maxBytes) straight into the lookups, one entry at a
    // time, without building its whole document first.
    static std::expected<HomebrewCaskCatalog, CacheProblem> fromCacheText(std::string_view text, std::size_t maxBytes);
    // The same over a text read piece by piece, `read` handing out its next bytes (how many, 0 at
    // its end, none on a failed read) and textBytes its length as known beforehand, so that the
    // text itself is never held whole.
    static std::expected<HomebrewCaskCatalog, CacheProblem> fromCachePieces(
        const std::function<std::optional<std::size_t>(char* buffer, std::size_t capacity)>& read,
        std::size_t textBytes, std::size_t maxBytes);

    // Puts the lookups together from what a reading collected (see the source).
    class Assembly;

private:
    static constexpr std::uint32_t kAbsent = UINT32_MAX;
    // A piece of text_.
    struct Text {
        std::uint32_t offset = kAbsent;
        std::uint32_t size = 0;
        bool present() const { return offset != kAbsent; }
    };
    // A run of tokens_, or none.
    struct List {
        std::uint32_t start = kAbsent;
        std::uint32_t count = 0;
        bool present() const { return start != kAbsent; }
    };
    struct BundleEntry {
        Text key;
        List tokens;
        Record owner;  // none when only the list names the identifier
    };
    enum PackageMark : std::uint8_t { kPackageBased = 1, kInstallsPackage = 2 };
    using OtherTokens = std::set<std::string, std::less<>>;
    struct RecordEntry {
        Text key;
        Record record;
        std::uint8_t marks = 0;  // PackageMark bits
    };
    struct NameEntry {
        Text key;
        Text owner;
        List tokens;
    };

    std::string_view view(Text text) const { return {text_.data() + text.offset, text.size}; }
    std::vector<std::string> strings(List list) const;
    template <class Entry>
    static const Entry* find(const std::vector<Entry>& entries, const std::string& text, std::string_view key);
    // Appends a piece to text_.
    Text add(std::string_view piece);
    bool marked(std::string_view token, PackageMark which, const OtherTokens& others) const;
    void mark(std::string_view token, PackageMark which, OtherTokens& others, bool value);
    std::set<std::string> markedTokens(PackageMark which, const OtherTokens& others) const;

    std::string text_;
    std::vector<Text> tokens_;
    std::vector<BundleEntry> bundles_;
    std::vector<RecordEntry> records_;
    std::vector<NameEntry> names_;
    std::size_t bundleOwnerCount_ = 0;
    std::size_t nameOwnerCount_ = 0;
    OtherTokens otherPackageBased_;
    OtherTokens otherPackageInstallers_;
};

struct HomebrewCaskCatalog::Read {
    HomebrewCaskCatalog catalog;
    std::size_t caskCount = 0;  // the elements of the catalogue array
};

}  // namespace tandrel
