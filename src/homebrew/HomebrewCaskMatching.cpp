/*
 * Decides which cask belongs to an application and which homepage a cask gives it, reading the
 * catalogue and installed maps passed in and changing neither. Both searches try the bundle
 * identifier before the application name in the catalogue. For the status, the tokens found are
 * folded, filtered and ranked into candidates; an installed one wins, several are returned as a
 * choice, and a lone one is offered unless it is a pre-release. Catalogue lookups use lower-case
 * keys, so tokens and names are lower-cased on the way in.
 */
#include "homebrew/HomebrewCaskMatching.h"

#include <algorithm>
#include <tuple>

#include <unicode/uchar.h>

#include "base/Log.h"
#include "base/Regex.h"
#include "base/Text.h"
#include "base/Utf8.h"
#include "homebrew/CaskJsonReadings.h"

namespace tandrel {

namespace {


bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The search resumes behind the inserted text, so a replacement is never scanned again. The part
// to replace must not be empty: it would match at every position and the loop would not end.
std::string replacingAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Combining marks count too, so a letter followed by a separate accent does not split its word.
bool isAlphanumeric(char32_t c) {
    return u_isalpha(static_cast<UChar32>(c)) || u_isdigit(static_cast<UChar32>(c)) ||
           (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

// The application name reduced to its words joined by "-": "Foo+ Bar.app" gives "fooplus-bar".
std::string slugOf(const std::optional<std::string>& appName) {
    // Lower-casing comes first so that ".APP" is dropped as well, and "+" is spelled out before
    // the split, which would otherwise swallow it as a separator.
    std::string text = replacingAll(replacingAll(toLower(appName.value_or("")), ".app", ""), "+", "plus");
    std::string slug;
    std::string piece;
    const auto flush = [&] {
        // Skipping empty pieces makes a run of separators yield one "-" and keeps "-" off both
        // ends.
        if (piece.empty()) return;
        if (!slug.empty()) slug += '-';
        slug += piece;
        piece.clear();
    };
    for (const char32_t c : codePoints(text)) {
        if (isAlphanumeric(c)) {
            appendUTF8(piece, c);
        } else {
            flush();
        }
    }
    // The last word has no separator behind it to flush it.
    flush();
    return slug;
}

using Rank = std::tuple<int, std::size_t, std::string>;

// Smaller ranks come first: score, then shorter token, then alphabetical order. For the slug
// "foo-bar", the token "foo-bar" scores 0, "foo-bar-pro" 10 and "foo-baz" 21, as one of the slug's
// words is missing.
Rank rankOf(const HomebrewAdoptionCandidate& candidate, const std::string& slug) {
    const std::string token = toLower(candidate.caskToken);
    int score;
    if (slug.empty()) {
        score = 100;
    } else if (token == slug) {
        score = 0;
    } else if (token.ends_with("-" + slug) || token.starts_with(slug + "-") || contains(token, slug)) {
        score = 10;
    } else {
        const auto tokenWords = splitNonEmpty(token, '-');
        const auto slugWords = splitNonEmpty(slug, '-');
        const std::set<std::string> distinct(slugWords.begin(), slugWords.end());
        score = 20 + static_cast<int>(std::count_if(distinct.begin(), distinct.end(), [&](const std::string& word) {
                    return std::find(tokenWords.begin(), tokenWords.end(), word) == tokenWords.end();
                }));
    }
    // Pushes bundles behind single applications: for the slug "foo", "foo-suite" gets 10 + 20 = 30
    // and falls behind even "qux" at 21.
    if (contains(token, "office") || contains(token, "businesspro") || contains(token, "suite")) score += 20;
    return {score, graphemeCount(token), token};
}

const HomebrewCaskRecord* infoFor(const HomebrewCaskCatalog& catalog, const std::string& loweredToken) {
    const auto* record = catalog.record(loweredToken);
    return record == nullptr ? nullptr : record->get();
}

// Cuts at the first "@", so "foo@beta" gives "foo"; without one, find returns npos and the whole
// token is kept.
std::string baseOf(std::string_view token) { return std::string(token.substr(0, token.find('@'))); }

// Offers the plain cask in place of a variant, "foo" for "foo@beta". A token such as "foo-beta"
// names no base and ends as not supported.
HomebrewStatus baseFallback(const HomebrewCaskCatalog& catalog, const std::string& token) {
    if (!contains(token, "@")) return HomebrewStatus::notSupported();
    const std::string base = baseOf(token);
    if (const auto* info = infoFor(catalog, base))
        return HomebrewStatus::eligibleForAdoption(base, std::string(info->version()));
    return HomebrewStatus::notSupported();
}

// Goes through the candidates in rank order, so the best-ranked one is reported when several are
// installed.
std::optional<HomebrewStatus> installedCandidate(const HomebrewInstalledCaskMaps& installed,
                                                 const std::vector<HomebrewAdoptionCandidate>& candidates) {
    for (const auto& candidate : candidates)
        if (installed.installedTokens.contains(toLower(candidate.caskToken)))
            return HomebrewStatus::adopted(candidate.caskToken);
    return std::nullopt;
}

}  // namespace

// The word must stand at the end, after a separator or at the start, with an optional number
// behind it: "foo@beta" and "foo-rc-2" match, "foobeta" and "beta-tools" do not.
bool isPrereleaseCaskToken(std::string_view token) {
    static const Regex kPrerelease = Regex::fromLiteral(
        R"((?i)(?:^|[@._-])(alpha|beta|rc|preview|experimental|dev|nightly|canary|snapshot|insiders|head)(?:[._-]?\d+)?$)");
    const std::string text = toLower(trimWhitespace(token));
    return !text.empty() && kPrerelease.find(text);
}

// Gives "Foo US Bar" for "foo-us-bar"; apart from "us", just the first character of each word
// changes.
std::string caskDisplayName(std::string_view token) {
    std::string name;
    for (const auto& piece : splitNonEmpty(token, '-')) {
        if (!name.empty()) name += ' ';
        if (toLower(piece) == "us") {
            name += "US";
            continue;
        }
        const std::u32string points = codePoints(piece);
        std::string first;
        appendUTF8(first, points.front());
        name += toUpper(first);
        // The offset is the byte length before upper-casing, which may change the number of bytes.
        name += piece.substr(first.size());
    }
    return name;
}

std::vector<HomebrewAdoptionCandidate> adoptionCandidates(const HomebrewCaskCatalog& catalog,
                                                          const std::vector<std::string>& tokens,
                                                          const std::optional<std::string>& appName) {
    std::vector<HomebrewAdoptionCandidate> candidates;
    std::set<std::string> taken;
    for (const auto& token : tokens) {
        std::string t = toLower(token);
        // Folds "foo@beta" into "foo" when the catalogue has "foo"; otherwise the variant stays a
        // candidate itself.
        if (isPrereleaseCaskToken(t) && contains(t, "@")) {
            std::string base = baseOf(t);
            if (infoFor(catalog, base) != nullptr) t = std::move(base);
        }
        const HomebrewCaskRecord* info = infoFor(catalog, t);
        // Checked after the folding, so "foo" and "foo@beta" together yield one candidate.
        if (info == nullptr || !taken.insert(t).second) continue;
        candidates.push_back(
            {std::string(info->token()), std::string(info->version()), caskDisplayName(info->token()), info->homepage()});
    }
    const std::string slug = slugOf(appName);
    std::vector<std::pair<Rank, HomebrewAdoptionCandidate>> ranked;
    // std::move is just a cast here; the candidate is moved from when the pair is built, after its
    // rank has been computed.
    for (auto& candidate : candidates) ranked.emplace_back(rankOf(candidate, slug), std::move(candidate));
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    candidates.clear();
    for (auto& [rank, candidate] : ranked) candidates.push_back(std::move(candidate));
    return candidates;
}

HomebrewStatus matchHomebrewStatus(const HomebrewCaskCatalog& catalog, const HomebrewInstalledCaskMaps& installed,
                                   std::string_view bundleIdentifier, const std::optional<std::string>& appName) {
    const std::string key = toLower(bundleIdentifier);
    if (appName) {
        // The name is compared exactly as given, case included. Coming first, this finds an
        // installed application even if the catalogue does not know it.
        if (const auto owner = installed.appNameToOwnerToken.find(*appName); owner != installed.appNameToOwnerToken.end())
            return HomebrewStatus::adopted(owner->second);
    }

    if (const auto* entry = catalog.bundleOwner(key)) {
        const HomebrewCaskRecord& info = **entry;
        const std::string token(info.token());
        auto listed = catalog.bundleTokens(key);
        const std::vector<std::string> list = listed ? std::move(*listed) : std::vector<std::string>{token};
        const auto candidates = adoptionCandidates(catalog, list, appName);
        // Tests the owner before the candidates, since folding may have replaced an installed
        // "foo@beta" by "foo" there.
        if (installed.installedTokens.contains(token)) return HomebrewStatus::adopted(token);
        if (candidates.empty()) {
            if (!isPrereleaseCaskToken(token)) return HomebrewStatus::eligibleForAdoption(token, std::string(info.version()));
            return baseFallback(catalog, token);
        }
        // Has to precede the count, or an installed cask among several would be returned as an
        // open choice.
        if (auto adopted = installedCandidate(installed, candidates)) return *adopted;
        if (candidates.size() >= 2) return HomebrewStatus::multipleAdoptionCandidates(candidates);
        // Judged by the owner, not the candidate: the owner "foo@beta" leads to "foo", while
        // "foo-beta" is not offered.
        if (isPrereleaseCaskToken(token)) return baseFallback(catalog, token);
        return HomebrewStatus::eligibleForAdoption(candidates.front().caskToken, candidates.front().caskVersion);
    }

    if (!appName) return HomebrewStatus::notSupported();
    const std::string nameKey = toLower(*appName);
    std::vector<std::string> list;
    if (auto many = catalog.nameTokens(nameKey)) {
        // An empty list is a final answer; the single owner of the name is not consulted.
        if (many->empty()) return HomebrewStatus::notSupported();
        list = std::move(*many);
    } else if (auto one = catalog.nameOwner(nameKey)) {
        list = {std::move(*one)};
    } else {
        return HomebrewStatus::notSupported();
    }
    const auto candidates = adoptionCandidates(catalog, list, appName);
    if (candidates.empty()) return HomebrewStatus::notSupported();
    if (auto adopted = installedCandidate(installed, candidates)) return *adopted;
    if (candidates.size() >= 2) return HomebrewStatus::multipleAdoptionCandidates(candidates);
    const std::string t = toLower(candidates.front().caskToken);
    if (infoFor(catalog, t) == nullptr) return HomebrewStatus::notSupported();
    if (!isPrereleaseCaskToken(t))
        return HomebrewStatus::eligibleForAdoption(candidates.front().caskToken, candidates.front().caskVersion);
    return baseFallback(catalog, t);
}

HomepageMatch matchHomepageURL(const HomebrewCaskCatalog& catalog, std::string_view bundleIdentifier,
                               const std::optional<std::string>& appName) {
    HomepageMatch match;
    // Its lines are written at debug level only: left out, they are not built either.
    const bool explained = isLogLevelEnabled(UpdateLogLevel::debug);
    const std::string key = toLower(bundleIdentifier);
    if (const auto* entry = catalog.bundleOwner(key)) {
        const HomebrewCaskRecord& owner = **entry;
        if (const auto homepage = owner.homepage()) {
            if (explained) match.debugLines.push_back("Found homepage via bundle ID '" + key + "' -> cask '" + std::string(owner.token()) +
                                       "': " + *homepage);
            // A homepage text ends the search whatever parsing makes of it; the name is tried just
            // when the owner has none.
            match.url = Url::parse(*homepage);
            return match;
        }
        if (explained) match.debugLines.push_back("Found cask for bundle ID '" + key + "' but no homepage field");
    }
    if (appName) {
        const std::string nameKey = toLower(*appName);
        if (const auto named = catalog.nameOwner(nameKey)) {
            const auto* info = catalog.record(*named);
            // A missing record and a record without a homepage both become nullopt and share the
            // debug line below.
            if (const auto homepage = info != nullptr ? (*info)->homepage() : std::nullopt) {
                if (explained) match.debugLines.push_back("Found homepage via app name '" + nameKey + "' -> cask '" + *named + "': " +
                                           *homepage);
                match.url = Url::parse(*homepage);
                return match;
            }
            if (explained) match.debugLines.push_back("Found cask for app name '" + nameKey + "' but no homepage field");
        }
    }
    // Also reached when a cask was found without a homepage, so this line can follow one that says
    // so.
    if (explained) match.debugLines.push_back("No Homebrew cask found for bundleId: '" + key + "', appName: '" +
                               appName.value_or("nil") + "'");
    return match;
}

}  // namespace tandrel
