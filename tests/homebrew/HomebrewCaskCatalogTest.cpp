/*
 * Turns Homebrew cask JSON into lookups by token, bundle identifier and application name, and pins
 * which cask wins when several claim the same key. A catalogue built from the ten-cask fixture is
 * dumped as a cache document and read back, whole or in pieces, and the result has to compare
 * equal to the original. The remaining tests call the reading, matching and artifact functions
 * with small inline casks. Nothing is shared between tests, so the expected values follow from the
 * inline text or from the content of the fixture.
 */
#include "homebrew/HomebrewCaskCatalog.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/Json.h"
#include "homebrew/CaskJsonReadings.h"
#include "homebrew/HomebrewCaskArtifacts.h"
#include "homebrew/HomebrewCaskMatching.h"
#include "support/CaskCatalogFixture.h"

namespace tandrel {
namespace {

using nlohmann::json;

// Parsing throws on malformed text, so a typo in an inline catalogue ends the test instead of
// yielding an empty catalogue. The major number decides which entries under "variations" apply: 15
// matches the sequoia keys used further down, while 16 matches none.
HomebrewCaskCatalog indexed(const std::string& text, std::int64_t major = 15) {
    return HomebrewCaskCatalog::index(json::parse(text), major);
}

TEST(HomebrewCaskCatalog, TenCaskCatalogueIndexesToTheWinnersOfTheRules) {
    const HomebrewCaskCatalog catalog = indexed(test::tenCaskCatalog());

    // The owner is the single winner for an identifier and the tokens are its claimants. Keys are
    // written in lower case because that is how the index stores them, whatever case the cask
    // used.
    const struct {
        const char* key;
        std::optional<std::string> bundleOwner;
        std::vector<std::string> bundleTokens;
    } bundles[] = {
        {"com.example.alpha", "alpha", {"alpha", "alpha-legacy"}},  // the first cask wins, both are listed
        {"com.example.betatool", "beta-tool", {"beta-tool"}},       // lower-cased from an array of quit ids
        {"com.example.betatool.ng", "beta-tool-ng", {"beta-tool-ng"}},
        {"com.example.delta", "delta", {"delta"}},                  // from a zap trash path ending in "*"
        {"com.example.disabled", std::nullopt, {}},                 // disabled casks are left out
    };
    for (const auto& row : bundles) {
        const auto* owner = catalog.bundleOwner(row.key);
        // The lookup gives null for an unknown key, so the pointer is tested before it is followed
        // to the record's token. Both sides become optionals, which lets one comparison cover
        // found and missing keys.
        EXPECT_EQ(owner ? std::optional(std::string((*owner)->token())) : std::nullopt, row.bundleOwner) << row.key;
        // A missing list is folded into an empty one here, so an empty third column means no
        // claimants. The cache test below tells a missing list and an empty list apart.
        EXPECT_EQ(catalog.bundleTokens(row.key).value_or(std::vector<std::string>{}), row.bundleTokens) << row.key;
    }
    // The four are alpha, betatool, betatool.ng and delta from the table. A fifth would mean that
    // some cask contributed an identifier the rows do not expect, such as the disabled one.
    EXPECT_EQ(catalog.bundleOwnerCount(), 4u);

    // Ownership and listing follow different rules: for "beta tool.app" the owner is the later
    // cask, yet the list keeps both in catalogue order. A change that derives the owner from the
    // first listed token would break that row and the "gamma studio.app" row.
    const struct {
        const char* name;
        std::optional<std::string> token;
        std::vector<std::string> tokens;
    } names[] = {
        {"alpha.app", "alpha", {"alpha"}},                          // app artifact, "name" and token agree
        {"beta tool.app", "beta-tool-ng", {"beta-tool", "beta-tool-ng"}},  // the later "app" artifact wins
        {"gamma studio.app", "studio", {"gamma", "studio"}},        // an "app" artifact beats an earlier "name"
        {"gamma old.app", "gamma", {"gamma"}},                      // from an uninstall "delete" path
        {"alpha legacy.app", "alpha-legacy", {"alpha-legacy"}},     // from the token
        {"deprecated.app", std::nullopt, {}},
        {"withdrawn.app", std::nullopt, {}},
    };
    for (const auto& row : names) {
        EXPECT_EQ(catalog.nameOwner(row.name), row.token) << row.name;
        EXPECT_EQ(catalog.nameTokens(row.name).value_or(std::vector<std::string>{}), row.tokens) << row.name;
    }

    const auto* alphaRecord = catalog.record("alpha");
    ASSERT_TRUE(alphaRecord);
    const HomebrewCaskInfo alpha = (*alphaRecord)->info();
    EXPECT_EQ(alpha.version, "1.2.3");
    EXPECT_EQ(alpha.bundleIds, std::vector<std::string>{"com.example.alpha"});
    EXPECT_EQ(alpha.archValues, (HomebrewCaskArchValues{"arm64", "x86_64"}));
    EXPECT_EQ(alpha.supportsArm, true);
    EXPECT_EQ(alpha.supportsIntel, true);
    for (const char* absent : {"disabled-app", "deprecated-app", "withdrawn-app"})
        EXPECT_EQ(catalog.record(absent), nullptr) << absent;
    EXPECT_NE(catalog.record("delta"), nullptr);  // "disabled": false is indexed
    // The two sets differ by gamma. An uninstall "delete" path is enough to count as package
    // based, while the installer set holds beta-tool alone, so one set cannot stand in for the
    // other.
    EXPECT_EQ(catalog.packageBasedTokens(), (std::set<std::string>{"beta-tool", "gamma"}));
    EXPECT_EQ(catalog.packageInstallerTokens(), (std::set<std::string>{"beta-tool"}));
}

// The cache file's text is read entry by entry into the maps; what it yields and what it refuses
// is what the whole document says, repeated keys included (the last one counts).
TEST(HomebrewCaskCatalog, CacheFormRoundTripsAndRefusesOldOrBrokenFiles) {
    const HomebrewCaskCatalog catalog = indexed(test::tenCaskCatalog());
    const json cache = catalog.cacheJson();
    const std::string text = cache.dump();
    // The second argument is a size limit in bytes, here 1,048,576, which is far above the
    // fixture's text. Limit cases pass their own value.
    const auto read = [](std::string_view cacheText) { return HomebrewCaskCatalog::fromCacheText(cacheText, 1 << 20); };
    const auto reread = read(text);
    // This has to stop the test on failure, because the loop below dereferences the result, and
    // doing so without a value would be undefined.
    ASSERT_EQ(reread, catalog);
    // Each cask's record is held once, by both maps, whether indexed or read back; a bundle
    // identifier's record that differs from its token's keeps its own answer.
    for (const HomebrewCaskCatalog* held : {&catalog, &*reread})
        EXPECT_EQ(*held->bundleOwner("com.example.alpha"), *held->record("alpha"));
    json older = cache;
    // Only the copy under "bundleIdToToken" changes, so the two maps now disagree about alpha. The
    // lookup by identifier has to answer 1.0 and the lookup by token 1.2.3; a reader that merged
    // records by token alone would give one version for both.
    older["bundleIdToToken"]["com.example.alpha"]["version"] = "1.0";
    const auto mixed = read(older.dump());
    ASSERT_TRUE(mixed);
    EXPECT_EQ((*mixed->bundleOwner("com.example.alpha"))->version(), "1.0");
    EXPECT_EQ((*mixed->record("alpha"))->version(), "1.2.3");

    // Keys that only one map of a pair holds read back as written; entries in any order read as
    // sorted ones do.
    json partial = cache;
    // The values are chosen to expose any tidying by the reader: "gamma" before "alpha" shows that
    // list order is kept, "Gamma" that a stored token is not lower-cased, and the empty array that
    // a present but empty list is not the same as an absent one.
    partial["bundleIdToTokens"]["com.example.listed"] = json::array({"gamma", "alpha"});
    partial["bundleIdToToken"]["com.example.owned"] = cache["tokenToInfo"]["gamma"];
    partial["candidateAppNameToToken"]["owned only.app"] = "Gamma";
    partial["candidateAppNameToTokens"]["listed only.app"] = json::array();
    const auto oneSided = read(partial.dump());
    ASSERT_TRUE(oneSided);
    // Writing the catalogue out again must give the edited document exactly, so the reader may
    // neither drop a one-sided key nor invent its counterpart in the other map.
    EXPECT_EQ(oneSided->cacheJson(), partial);
    EXPECT_EQ(oneSided->bundleOwner("com.example.listed"), nullptr);
    EXPECT_EQ(oneSided->bundleTokens("com.example.listed"), (std::vector<std::string>{"gamma", "alpha"}));
    EXPECT_EQ((*oneSided->bundleOwner("com.example.owned"))->token(), "gamma");
    EXPECT_EQ(oneSided->bundleTokens("com.example.owned"), std::nullopt);
    EXPECT_EQ(oneSided->nameOwner("owned only.app"), "Gamma");
    EXPECT_EQ(oneSided->nameTokens("owned only.app"), std::nullopt);
    EXPECT_EQ(oneSided->nameOwner("listed only.app"), std::nullopt);
    EXPECT_EQ(oneSided->nameTokens("listed only.app"), std::vector<std::string>{});
    // Objects of this JSON library iterate in sorted key order, so putting each entry in front of
    // the earlier ones writes them in descending order: entries a, b come out as b, a. Top-level
    // token arrays take the same path without keys. Lists nested inside a map are dumped as they
    // are, since their order carries meaning.
    std::string reversed;
    for (const auto& [member, value] : cache.items()) {
        std::string entries;
        for (const auto& [key, entry] : value.items())
            entries = (value.is_object() ? json(key).dump() + ":" : std::string()) + entry.dump() +
                      (entries.empty() ? "" : ",") + entries;
        const std::string brackets = value.is_object() ? "{}" : "[]";
        reversed = json(member).dump() + ":" + brackets[0] + entries + brackets[1] + (reversed.empty() ? "" : ",") + reversed;
    }
    EXPECT_EQ(read("{" + reversed + "}"), catalog);

    using Problem = HomebrewCaskCatalog::CacheProblem;
    // Returns nothing when the text is accepted and the reason when it is refused, so nullopt in
    // the expectations below means a successful read.
    const auto problem = [&](std::string_view cacheText) {
        const auto decoded = read(cacheText);
        return decoded ? std::optional<Problem>() : std::optional(decoded.error());
    };
    // Every edit starts from a fresh copy of the good cache document, so the cases do not build on
    // one another and a refusal can be traced to a single change.
    const auto edited = [&](auto edit) {
        json copy = cache;
        edit(copy);
        return problem(copy.dump());
    };
    // The two refusals are kept apart. An emptied name list, a missing installer list or a null
    // token map reads as outdated, whereas a value of the wrong shape reads as undecodable. A
    // missing "bundleIdToToken" is undecodable as well, so absence alone does not decide which
    // answer is given.
    EXPECT_EQ(edited([](json& j) { j["candidateAppNameToTokens"] = json::object(); }), Problem::outdated);
    EXPECT_EQ(edited([](json& j) { j.erase("packageInstallerTokens"); }), Problem::outdated);
    EXPECT_EQ(edited([](json& j) { j["bundleIdToTokens"] = nullptr; }), Problem::outdated);
    EXPECT_EQ(edited([](json& j) { j["pkgBasedTokens"] = json::array(); }), std::nullopt);  // empty lists are fine
    // A record needs its "bundleIds" member, even though the list may be empty. The homepage is
    // optional, so the null set two cases further down is accepted.
    EXPECT_EQ(edited([](json& j) { j["tokenToInfo"]["alpha"].erase("bundleIds"); }), Problem::undecodable);
    EXPECT_EQ(edited([](json& j) { j.erase("bundleIdToToken"); }), Problem::undecodable);
    EXPECT_EQ(edited([](json& j) { j["tokenToInfo"]["alpha"]["homepage"] = nullptr; }), std::nullopt);
    // The array holds a perfectly good record, so the refusal can only come from the container
    // being an array where an object is required. The next case is the reverse: an object in place
    // of a list, with a valid string inside.
    EXPECT_EQ(edited([&](json& j) { j["tokenToInfo"] = json::array({cache["tokenToInfo"]["alpha"]}); }),
              Problem::undecodable);
    EXPECT_EQ(edited([](json& j) { j["pkgBasedTokens"] = json::object({{"gamma", "gamma"}}); }), Problem::undecodable);
    EXPECT_EQ(edited([](json& j) { j["packageInstallerTokens"].push_back(7); }), Problem::undecodable);
    EXPECT_EQ(edited([](json& j) { j["candidateAppNameToToken"]["alpha.app"] = json::array({"alpha"}); }),
              Problem::undecodable);
    EXPECT_EQ(edited([](json& j) { j["bundleIdToTokens"]["com.example.alpha"].push_back(nullptr); }),
              Problem::undecodable);
    // A top-level member that the reader does not know is skipped together with whatever is nested
    // in it, and does not spoil the members around it.
    EXPECT_EQ(edited([](json& j) { j["unknown"] = json::object({{"x", json::array({1})}}); }), std::nullopt);

    // Text that is cut short, not JSON, or not an object is refused; so is text over the limit.
    for (const std::string& bad : {text.substr(0, text.size() / 2), text.substr(0, text.size() - 1), std::string(),
                                  std::string("<html>"), std::string("[]"), text + "x"})
        EXPECT_EQ(problem(bad), Problem::undecodable) << bad.size();
    // The limit is one byte below the length of a text that is otherwise accepted, so the size
    // alone causes the refusal.
    EXPECT_EQ(HomebrewCaskCatalog::fromCacheText(text, text.size() - 1).error(), Problem::undecodable);

    // A repeated key counts with its last value, at the top and inside a map.
    const std::string body = text.substr(1);
    const std::string badAlpha = R"({"token":"alpha","version":"9"})";  // no bundleIds
    const std::string alpha = cache["tokenToInfo"]["alpha"].dump();
    // The record without "bundleIds" comes first and the complete map later, so the bad value is
    // overridden and the text is accepted. A reader that refused at the first bad record would
    // fail here.
    EXPECT_EQ(problem(R"({"tokenToInfo":{"alpha":)" + badAlpha + "}," + body), std::nullopt);
    EXPECT_EQ(problem(R"({"tokenToInfo":null,)" + body), std::nullopt);
    // With the null last, the good map no longer counts. The same edit gives a different reason
    // for each member: undecodable for "tokenToInfo", outdated for "pkgBasedTokens".
    EXPECT_EQ(problem("{" + body.substr(0, body.size() - 1) + R"(,"tokenToInfo":null})"), Problem::undecodable);
    EXPECT_EQ(problem("{" + body.substr(0, body.size() - 1) + R"(,"pkgBasedTokens":null})"), Problem::outdated);
    // The later list replaces the earlier one and is not merged with it: only "zeta" is left,
    // without beta-tool or gamma.
    EXPECT_EQ(read("{" + body.substr(0, body.size() - 1) + R"(,"pkgBasedTokens":["zeta"]})")->packageBasedTokens(),
              std::set<std::string>{"zeta"});
    // Opens a second "tokenToInfo" after the good one and leaves it unclosed; the "}}" at the end
    // of each case closes the map and then the document. With the good alpha last the text is
    // accepted, and with the two swapped it is refused.
    const std::string map = R"(,"tokenToInfo":{"alpha":)";
    EXPECT_EQ(problem("{" + body.substr(0, body.size() - 1) + map + badAlpha + R"(,"alpha":)" + alpha + "}}"),
              std::nullopt);
    EXPECT_EQ(problem("{" + body.substr(0, body.size() - 1) + map + alpha + R"(,"alpha":)" + badAlpha + "}}"),
              Problem::undecodable);

    // An empty catalogue writes a file that the next load refuses as an old cache.
    EXPECT_EQ(read(indexed("[]").cacheJson().dump()).error(), Problem::outdated);
}

// A record gives back the facts it was made from, whichever are present, empty or absent.
TEST(HomebrewCaskRecord, GivesBackTheFactsItWasMadeFrom) {
    // The empty string between two identifiers is deliberate: a record that drops empty pieces, or
    // stores the list in a form that cannot show them, would give back two identifiers instead of
    // three.
    HomebrewCaskInfo full{"Alpha", "1.2.3", "https://alpha.example.com", "https://downloads.example.com/#{arch}.zip",
                          {"com.example.alpha", "", "com.example.alpha.helper"}, true, false,
                          HomebrewCaskArchValues{"arm64", "x86_64"}, HomebrewCaskArchValues{"https://a", std::nullopt},
                          std::string(64, 'a'), HomebrewCaskArchValues{std::nullopt, std::string(64, 'b')}};
    HomebrewCaskInfo bare{"b", "", std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt,
                          std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // Mirrors the record above with empty strings where that one has nothing. An empty homepage
    // must not come back as an absent one, nor a default pair as a pair of empty strings, and a
    // list holding one empty identifier must not come back as an empty list.
    HomebrewCaskInfo emptyPieces{"", "1", "", "", {""}, false, true, HomebrewCaskArchValues{}, HomebrewCaskArchValues{"", ""},
                                 "", HomebrewCaskArchValues{}};
    for (const HomebrewCaskInfo& info : {full, bare, emptyPieces}) {
        const HomebrewCaskRecord record(info);
        EXPECT_EQ(record.info(), info) << info.token;
        EXPECT_EQ(record.token(), info.token);
        EXPECT_EQ(record.version(), info.version);
        EXPECT_EQ(record.homepage(), info.homepage);
    }
    EXPECT_FALSE(HomebrewCaskRecord(full) == HomebrewCaskRecord(bare));
    HomebrewCaskInfo otherIdentifiers = full;
    // Differs from the full record only by the missing empty identifier, two entries against
    // three, so equality has to take the exact list into account.
    otherIdentifiers.bundleIds = {"com.example.alpha", "com.example.alpha.helper"};
    EXPECT_FALSE(HomebrewCaskRecord(full) == HomebrewCaskRecord(otherIdentifiers));
    EXPECT_TRUE(HomebrewCaskRecord(full) == HomebrewCaskRecord(HomebrewCaskInfo(full)));
}

TEST(CaskJsonReadings, ArchitectureVariationAndRemovalPathReadings) {
    // The base URL and digest differ from both variations, so a reading that fell back to them
    // would show up at once. The "arm64_" prefix marks the Arm entry, and the bare release name is
    // the Intel one.
    const json variations = json::parse(R"({"url": "https://x.example/app-universal.zip", "sha256": "aa",
        "variations": {"arm64_sequoia": {"url": "https://x.example/arm.zip", "sha256": "bb"},
                       "sequoia": {"url": "https://x.example/intel.zip", "sha256": "cc"}}})");
    const auto variation = readCaskVariation(variations, 15);
    ASSERT_TRUE(variation);
    EXPECT_EQ(variation->archURLs, (HomebrewCaskArchValues{"https://x.example/arm.zip", "https://x.example/intel.zip"}));
    EXPECT_EQ(variation->archSHA256, (HomebrewCaskArchValues{"bb", "cc"}));
    EXPECT_FALSE(readCaskVariation(variations, 16));  // no release name
    json cask = variations;
    cask["token"] = "v";
    cask["version"] = "1";
    // The same facts are read through the index to show that it applies the variation by itself.
    // The info is copied within the same expression, before the temporary catalogue is destroyed.
    const HomebrewCaskInfo onSequoia = (*HomebrewCaskCatalog::index(json::array({cask}), 15).record("v"))->info();
    EXPECT_EQ(onSequoia.archURLs, variation->archURLs);
    EXPECT_EQ(onSequoia.supportsArm, true);
    EXPECT_EQ(onSequoia.supportsIntel, true);
    EXPECT_EQ((*HomebrewCaskCatalog::index(json::array({cask}), 16).record("v"))->info().archURLs, std::nullopt);

    // The rows fix the precedence of the hints. "universal" in the URL outranks "x86_64" in the
    // same name; a "depends_on" entry outranks the URL; separate values for Arm and Intel count as
    // support for those named. With no hint at all both are assumed, so an unmarked cask is not
    // ruled out for either machine.
    const struct {
        const char* cask;
        std::optional<std::string> url;
        CaskArchitectureSupport support;
    } supports[] = {
        {R"({"sha256": "x"})", "https://x.example/App-universal-x86_64.zip", {true, true}},
        {R"({"sha256": "x"})", "https://x.example/App-x86_64.zip", {false, true}},
        {R"({"depends_on": {"arch": "arm64"}})", "https://x.example/App-x86_64.zip", {true, false}},
        {R"({"arch": ["arm64", "x86_64"]})", std::nullopt, {true, true}},
        {R"({"arch": {"arm": "arm64"}})", std::nullopt, {true, false}},
        {R"({"sha256": {"arm": "a", "intel": "b"}})", std::nullopt, {true, true}},
        {"{}", std::nullopt, {true, true}},
    };
    for (const auto& row : supports)
        EXPECT_EQ(readCaskArchitectureSupport(json::parse(row.cask), row.url), row.support) << row.cask;

    // An identifier is taken from the last path component, without its extension or trailing "*",
    // and in lower case: "com.Example.App.plist" gives "com.example.app". "Example" has no dotted
    // form and therefore adds nothing.
    const struct {
        const char* path;
        std::optional<std::string> identifier;
    } removals[] = {
        {"~/Library/Preferences/com.Example.App.plist", "com.example.app"},
        {"~/Library/Caches/Example", std::nullopt},
        {"~/Library/Application Support/com.example.app*", "com.example.app"},
        {"~/Library/Saved Application State/org.example.Tool.savedState", "org.example.tool"},
    };
    for (const auto& row : removals) {
        // The function adds to the caller's set, so a fresh set per row keeps an identifier found
        // earlier from hiding a row that finds none.
        std::set<std::string> found;
        bundleIdentifierFromRemovalPath(row.path, found);
        EXPECT_EQ(found.empty() ? std::nullopt : std::optional(*found.begin()), row.identifier) << row.path;
    }

    // The same "delete" entry counts under "uninstall" but not under "zap", while "launchctl"
    // counts even under "zap". Both the section and the kind of entry therefore matter.
    const json deleteOnly = json::parse(R"([{"zap": [{"delete": "x"}]}])");
    const json uninstallDelete = json::parse(R"([{"uninstall": [{"delete": "x"}]}])");
    const json zapLaunchctl = json::parse(R"([{"zap": [{"launchctl": "x"}]}])");
    EXPECT_FALSE(caskIsPackageBased(deleteOnly));
    EXPECT_TRUE(caskIsPackageBased(uninstallDelete));
    EXPECT_TRUE(caskIsPackageBased(zapLaunchctl));
}

TEST(HomebrewCaskMatching, StatusAndAdoptionRanking) {
    // The casks are arranged in conflicts: two share "com.acme.app", "foo@beta" has a stable base
    // in the catalogue, "bar@nightly" has none, and the cask without artifacts before "solo" can
    // be reached only through the name made from its token.
    const HomebrewCaskCatalog catalog = indexed(R"([
      {"token": "acme-office", "version": "1", "artifacts": [{"uninstall": [{"quit": "com.acme.app"}]}]},
      {"token": "acme-writer-pro", "version": "2", "homepage": "https://acme.example",
       "artifacts": [{"uninstall": [{"quit": "com.acme.app"}]}]},
      {"token": "foo", "version": "3.0"},
      {"token": "foo@beta", "version": "3.1b", "artifacts": [{"uninstall": [{"quit": "com.foo.beta"}]}]},
      {"token": "bar@nightly", "version": "9", "artifacts": [{"uninstall": [{"quit": "com.bar.nightly"}]}]},
      {"token": "google-chrome", "version": "120.0"},
      {"token": "solo", "version": "1.5", "artifacts": [{"uninstall": [{"quit": "com.solo.app"}]}]}
    ])");
    HomebrewInstalledCaskMaps installed;
    installed.appNameToOwnerToken["Owned.app"] = "owner-cask";
    HomebrewInstalledCaskMaps soloInstalled;
    // Holds the token but no owned application name, so the "solo" row can only be adopted by
    // finding the cask in the catalogue first and then seeing that it is installed.
    soloInstalled.installedTokens = {"solo"};

    const HomebrewAdoptionCandidate writer{"acme-writer-pro", "2", "Acme Writer Pro", "https://acme.example"};
    const HomebrewAdoptionCandidate office{"acme-office", "1", "Acme Office", std::nullopt};
    // Bundle identifiers match in any case, as "COM.ACME.APP" shows, but the owner lookup by name
    // does not. "acme-office" comes first in the catalogue and still ranks behind the writer cask.
    // For "com.foo.beta" the claimant is foo@beta 3.1b, yet the offer is foo 3.0; without a base
    // nothing is offered.
    const struct {
        const char* label;
        const HomebrewInstalledCaskMaps& installed;
        const char* bundle;
        std::optional<std::string> name;
        HomebrewStatus expected;
    } rows[] = {
        {"owner by exact name", installed, "com.unknown", "Owned.app", HomebrewStatus::adopted("owner-cask")},
        {"owner lookup is case-sensitive", installed, "com.unknown", "owned.app", HomebrewStatus::notSupported()},
        {"office penalty", installed, "COM.ACME.APP", "Acme.app",
         HomebrewStatus::multipleAdoptionCandidates({writer, office})},
        {"no name: the penalty still counts", installed, "com.acme.app", std::nullopt,
         HomebrewStatus::multipleAdoptionCandidates({writer, office})},
        {"pre-release steered to its base", installed, "com.foo.beta", "Foo.app",
         HomebrewStatus::eligibleForAdoption("foo", "3.0")},
        {"pre-release without base", installed, "com.bar.nightly", "Bar.app", HomebrewStatus::notSupported()},
        {"installed catalogue cask", soloInstalled, "com.solo.app", "Solo.app", HomebrewStatus::adopted("solo")},
        {"single cask", installed, "com.solo.app", "Solo.app", HomebrewStatus::eligibleForAdoption("solo", "1.5")},
        {"by name from the token", installed, "com.google.Chrome", "Google Chrome.app",
         HomebrewStatus::eligibleForAdoption("google-chrome", "120.0")},
        {"nothing", installed, "com.none", "None.app", HomebrewStatus::notSupported()},
    };
    for (const auto& row : rows)
        EXPECT_EQ(matchHomebrewStatus(catalog, row.installed, row.bundle, row.name), row.expected) << row.label;

    // Without "foo" in the catalogue the pre-release cask stays itself and is not offered.
    const HomebrewCaskCatalog withoutBase = indexed(R"([{"token": "foo@beta", "version": "3.1b",
        "artifacts": [{"uninstall": [{"quit": "com.foo.beta"}]}]}])");
    EXPECT_EQ(matchHomebrewStatus(withoutBase, {}, "com.foo.beta", "Foo.app"), HomebrewStatus::notSupported());

    // Dashes separate words and each word gets a capital, except that "us" becomes "US". A word
    // that starts with a digit has no first letter to raise, so "1password" stays as it is.
    EXPECT_EQ(caskDisplayName("acme-us-tool"), "Acme US Tool");
    EXPECT_EQ(caskDisplayName("1password-cli"), "1password Cli");
    // Surrounding spaces and letter case are ignored, and a digit may follow the marker. The token
    // refused below has no "@" or "-" part at all, unlike the two accepted ones.
    EXPECT_TRUE(isPrereleaseCaskToken(" Foo@RC2 "));
    EXPECT_TRUE(isPrereleaseCaskToken("foo-nightly"));
    EXPECT_FALSE(isPrereleaseCaskToken("devonthink"));
}

TEST(HomebrewCaskArtifacts, PlaceholdersAndDigestsByArchitecture) {
    const std::string digest(64, 'a');
    const std::string upper(64, 'B');
    // Leaves the digests and the support flags at their defaults, so in the table below the URL
    // and the two architecture values alone decide the outcome.
    const auto cask = [](const char* url, std::optional<HomebrewCaskArchValues> values = std::nullopt) {
        HomebrewCaskInfo info;
        info.token = "t";
        info.url = url;
        info.archValues = std::move(values);
        return info;
    };
    // Values are trimmed before use, so " arm64 " fills in as "arm64". A suffix "arm" gains a
    // dash, while "-intel" and "_arm" already bring a separator. Without a placeholder, "x64" in
    // the URL is swapped for "arm64" on Arm, but only if the other value is not in the URL too,
    // since the swap would then be ambiguous.
    const struct {
        const char* label;
        HomebrewCaskInfo info;
        std::optional<std::string> arm;
        std::optional<std::string> intel;
    } urls[] = {
        {"#{arch}", cask("https://x.example/a-#{arch}.zip", HomebrewCaskArchValues{" arm64 ", "x86_64"}),
         "https://x.example/a-arm64.zip", "https://x.example/a-x86_64.zip"},
        {"#{arch_suffix} with and without a dash", cask("https://x.example/a#{arch_suffix}.zip",
                                                         HomebrewCaskArchValues{"arm", "-intel"}),
         "https://x.example/a-arm.zip", "https://x.example/a-intel.zip"},
        {"both suffix spellings", cask("https://x.example/#{arch_suffix}/a#{archSuffix}.zip",
                                       HomebrewCaskArchValues{"_arm", "_x64"}),
         "https://x.example/_arm/a_arm.zip", "https://x.example/_x64/a_x64.zip"},
        {"value swap without placeholder", cask("https://x.example/a-x64.zip", HomebrewCaskArchValues{"arm64", "x64"}),
         "https://x.example/a-arm64.zip", "https://x.example/a-x64.zip"},
        {"no swap when both values occur", cask("https://x.example/arm64-x64.zip", HomebrewCaskArchValues{"arm64", "x64"}),
         "https://x.example/arm64-x64.zip", "https://x.example/arm64-x64.zip"},
        {"no values", cask("https://x.example/a.zip"), "https://x.example/a.zip", "https://x.example/a.zip"},
    };
    for (const auto& row : urls) {
        const auto arm = resolvedCaskDownloadURL(row.info, CPUArchitecture::arm64);
        const auto intel = resolvedCaskDownloadURL(row.info, CPUArchitecture::x86_64);
        EXPECT_EQ(arm ? std::optional(arm->absoluteString()) : std::nullopt, row.arm) << row.label;
        EXPECT_EQ(intel ? std::optional(intel->absoluteString()) : std::nullopt, row.intel) << row.label;
    }

    // Gives the two architectures different sources. Arm has its own URL and digest. For Intel the
    // URL does not parse and the digest is missing, so both fall back to the cask's own values:
    // the template filled with "x86_64", and the shared digest trimmed and lower-cased.
    HomebrewCaskInfo perArch = cask("https://x.example/a-#{arch}.zip", HomebrewCaskArchValues{"arm64", "x86_64"});
    perArch.archURLs = HomebrewCaskArchValues{"https://x.example/native-arm.dmg", "not a url"};
    perArch.sha256 = " " + upper + "\n";
    perArch.archSHA256 = HomebrewCaskArchValues{digest, std::nullopt};
    EXPECT_EQ(resolvedCaskDownloadURL(perArch, CPUArchitecture::arm64)->absoluteString(), "https://x.example/native-arm.dmg");
    EXPECT_EQ(resolvedCaskDownloadURL(perArch, CPUArchitecture::x86_64)->absoluteString(), "https://x.example/a-x86_64.zip");
    EXPECT_EQ(caskArtifactSHA256(perArch, CPUArchitecture::arm64), digest);
    EXPECT_EQ(caskArtifactSHA256(perArch, CPUArchitecture::x86_64), std::string(64, 'b'));  // the cask's, lower-cased

    const auto candidates = caskArchitectureArtifacts(perArch);
    ASSERT_EQ(candidates.size(), 2u);
    // With two candidates the architecture is appended to the URL, so the identifiers stay
    // distinct even if both architectures share one URL. Arm comes first, which the indexes here
    // rely on.
    EXPECT_EQ(candidates[0].identifier, "https://x.example/native-arm.dmg#arm64");
    EXPECT_EQ(candidates[0].containerType, ArtifactType::dmg);
    EXPECT_EQ(candidates[0].expectedSHA256, digest);
    EXPECT_EQ(candidates[1].archHint, ArtifactArchHint::x86_64);

    // One URL without differing digests gives a single candidate for both architectures, whose
    // identifier is the plain URL. "no_check" is not a digest and is reported as none, and "beta"
    // is picked up from the file name.
    HomebrewCaskInfo universal = cask("https://x.example/a-beta.zip");
    universal.sha256 = "no_check";
    const auto one = caskArchitectureArtifacts(universal);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].identifier, "https://x.example/a-beta.zip");
    EXPECT_EQ(one[0].archHint, ArtifactArchHint::universal2);
    EXPECT_EQ(one[0].variantHint, "beta");
    EXPECT_EQ(one[0].expectedSHA256, std::nullopt);

    // With neither architecture supported the download is still listed once, but its hint drops
    // from universal2 to unknown.
    universal.supportsArm = false;
    universal.supportsIntel = false;
    ASSERT_EQ(caskArchitectureArtifacts(universal).size(), 1u);
    EXPECT_EQ(caskArchitectureArtifacts(universal)[0].archHint, ArtifactArchHint::unknown);
    universal.archSHA256 = HomebrewCaskArchValues{digest, std::string(64, 'c')};
    // Clears the two false flags set above, so that the differing digests are what splits the
    // download in two.
    universal.supportsArm = universal.supportsIntel = std::nullopt;
    EXPECT_EQ(caskArchitectureArtifacts(universal).size(), 2u);  // one URL, two digests
}

// Read piece by piece, the cache file's text gives what the whole text gives, wherever the pieces
// end; a failed read, or text that grows past the limit while it is read, is refused.
TEST(HomebrewCaskCatalog, CacheTextReadInPiecesReadsAsTheWholeText) {
    using Problem = HomebrewCaskCatalog::CacheProblem;
    const std::string text = indexed(test::tenCaskCatalog()).cacheJson().dump();
    // Imitates a source that hands out at most the given number of bytes per call. One optional
    // offset makes the read fail from that point on, and the other replaces the size announced
    // beforehand; left at npos, there is no failure and the true size is announced.
    const auto inPieces = [](std::string_view whole, std::size_t piece, std::size_t maxBytes,
                             std::size_t failAt = std::string_view::npos, std::size_t told = std::string_view::npos) {
        std::size_t at = 0;
        const auto read = [&](char* buffer, std::size_t capacity) -> std::optional<std::size_t> {
            // No value reports a failed read, which is different from a count of zero: zero is
            // what the lines below return once the text is used up, and it marks the normal end.
            if (at >= failAt) return std::nullopt;
            const std::size_t count = std::min({piece, capacity, whole.size() - at});
            std::copy_n(whole.data() + at, count, buffer);
            at += count;
            return count;
        };
        return HomebrewCaskCatalog::fromCachePieces(read, std::min(told, whole.size()), maxBytes);
    };
    // Nests 600 arrays inside a member that should be an object. The comparison only asks that
    // both readers judge it alike, so a depth limit in one of them and not in the other would be
    // noticed.
    const std::string deep = R"({"tokenToInfo":)" + std::string(600, '[') + std::string(600, ']') + "}";
    const std::string body = text.substr(1, text.size() - 2);
    for (const std::string& sample : {text, text.substr(0, text.size() / 2), text + "x", std::string("[]"), std::string(),
                                      deep, "{" + body + R"(,"pkgBasedTokens":null})",
                                      R"({"tokenToInfo":{"alpha":{"token":"alpha","version":"9"}},)" + body + "}"}) {
        // Single bytes split every keyword, string and escape; seven bytes make the cuts fall at
        // shifting places; the largest size leaves the piece length to the reader's own buffer.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20})
            EXPECT_EQ(inPieces(sample, piece, 1 << 20), HomebrewCaskCatalog::fromCacheText(sample, 1 << 20))
                << sample.size() << " bytes in pieces of " << piece;
    }
    // A limit equal to the length is still accepted, and one byte less is refused, so the limit is
    // inclusive.
    ASSERT_TRUE(inPieces(text, 7, text.size()));
    EXPECT_EQ(inPieces(text, 7, text.size() - 1).error(), Problem::undecodable);
    // Only 10 bytes are announced, which is under the limit, so the refusal has to come from
    // counting the bytes that really arrive.
    EXPECT_EQ(inPieces(text, 7, text.size() - 1, std::string_view::npos, 10).error(), Problem::undecodable);
    EXPECT_EQ(inPieces(text, 7, 1 << 20, text.size() / 2).error(), Problem::undecodable);
}

// The download's reader indexes the text cask by cask as index does with the whole document,
// and refuses text that is not an array of objects.
TEST(HomebrewCaskCatalog, ReadingTheTextIndexesAsTheDocumentDoes) {
    const std::string text = test::tenCaskCatalog();
    auto read = HomebrewCaskCatalog::read(text, 15, 1 << 20);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->catalog, indexed(text));
    // The count covers the whole array, including casks that the index leaves out such as the
    // disabled one. It is therefore not the number of records.
    EXPECT_EQ(read->caskCount, json::parse(text).size());

    // These include valid JSON of the wrong shape, an object and a string, as well as an array
    // whose second element is not an object: one good cask at the start does not rescue the text.
    for (const std::string bad : {"{}", "[{}, 1]", "[{}", "<html>maintenance</html>", "\"casks\""})
        EXPECT_FALSE(HomebrewCaskCatalog::read(bad, 15, 1 << 20).has_value()) << bad;
    // Sixteen bytes are far too few for the fixture. The kind of the error is checked so that text
    // over the limit is not reported as malformed.
    EXPECT_EQ(HomebrewCaskCatalog::read(text, 15, 16).error().kind, JsonError::Kind::tooLarge);
}

}  // namespace
}  // namespace tandrel
