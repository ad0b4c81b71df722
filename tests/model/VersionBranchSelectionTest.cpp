/*
 * Checks pinning an installed app to one major version from one provider. A selection is matched
 * against a version and provider, stored under a key made from the installation, and consulted
 * again by checkVersionBranch before an update is installed. The store used here keeps JSON text,
 * so each read and write passes through the real encoder and decoder. The last test covers strict
 * decoding and the placeholder update for a branch that has nothing to offer.
 */
#include "model/VersionBranchSelection.h"

#include <gtest/gtest.h>

#include "base/Json.h"
#include "model/AppWithUpdate.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

using test::makeCandidate;
using test::makeInstallation;

// A settings store in miniature: keeps the pins as the JSON text it would write to the defaults.
class InMemoryBranchStore final : public VersionBranchSelectionStoring {
public:
    // Decodes the stored text anew on each call, so a test sees what survived encoding and not an
    // object kept in memory.
    std::optional<VersionBranchSelection> versionBranchSelection(const AppInstallation& installation) const override {
        auto map = load();
        const auto found = map.find(versionBranchInstallationKey(installation));
        if (found == map.end()) return std::nullopt;
        return found->second;
    }
    // An empty selection removes the pin. A selection that cannot be stored is ignored, which
    // leaves an earlier pin in place.
    void setVersionBranchSelection(const std::optional<VersionBranchSelection>& selection,
                                   const AppInstallation& installation) override {
        // Comes before anything is changed; a refused selection must not act like an empty one and
        // erase the pin.
        if (selection && !selection->isStorable()) return;
        auto map = load();
        if (selection)
            map[versionBranchInstallationKey(installation)] = *selection;
        else
            map.erase(versionBranchInstallationKey(installation));
        stored = *encodeJson(encodeVersionBranchSelections(map));
    }
    // Starts as an empty object because load() parses this text even before the first write.
    std::string stored = "{}";

private:
    // The text must be valid JSON, as the parse result is dereferenced. Valid JSON that does not
    // decode as selections counts as no pins.
    VersionBranchSelections load() const {
        auto decoded = decodeVersionBranchSelections(*parseJson(stored));
        return decoded ? *decoded : VersionBranchSelections{};
    }
};

// Surrounding spaces and one v or V are dropped, then the digits must be followed by a dot,
// hyphen, plus sign or the end. A space after the version spoils it, so "5 Pro" and "1.2 (45)"
// have no major version, and neither has a number too large for 64 bits.
TEST(VersionBranchSelection, MajorVersionParsing) {
    const struct {
        const char* text;
        std::optional<std::int64_t> major;
    } rows[] = {{"12.4.1", 12}, {"V3", 3}, {"V10.0-beta.2", 10}, {"7+build.5", 7}, {" v2.1 ", 2}, {"1.2 (45)", {}},
                {"5 Pro", {}},  {"x1.2", {}}, {"", {}}, {"vv1", {}}, {"99999999999999999999.1", {}}};
    for (const auto& row : rows) EXPECT_EQ(VersionBranchSelection::parseMajorVersion(row.text), row.major) << row.text;
}

// A match needs both the same major version and the same provider. The second half derives which
// provider, if there is one, a row could be pinned to.
TEST(VersionBranchSelection, MatchingAndBranchProviders) {
    const VersionBranchSelection sparkle5{5, "sparkle"};
    EXPECT_TRUE(sparkle5.matches("5.3.1", std::string("sparkle")));
    EXPECT_FALSE(sparkle5.matches("5.3.1", std::nullopt));
    EXPECT_FALSE(sparkle5.matches("5.3.1", std::string("github")));
    EXPECT_FALSE(sparkle5.matches("6.0", std::string("sparkle")));
    // The text and provider would agree here, so the refusal comes from the selection itself:
    // negative majors and the homebrew provider do not form a branch.
    EXPECT_FALSE((VersionBranchSelection{-1, "sparkle"}).matches("-1", std::string("sparkle")));
    EXPECT_FALSE((VersionBranchSelection{5, "homebrew"}).matches("5.0", std::string("homebrew")));

    // Makes a row with a chosen installed version and providers. The candidate is fixed at 9.0, so
    // the results below turn on the installed version and the providers.
    auto rowFor = [](std::string version, std::optional<std::string> installedProvider,
                     std::optional<std::string> candidateProvider) {
        AppWithUpdate row;
        row.installation = makeInstallation(std::move(version), std::nullopt, "com.example.app",
                                            "/Applications/App.app", std::move(installedProvider));
        if (candidateProvider) row.updateInfo = makeCandidate("9.0", std::nullopt, candidateProvider);
        return row;
    };
    EXPECT_EQ(versionBranchProvider(rowFor("5.2", "sparkle", std::nullopt)), "sparkle");
    // The candidate's provider takes precedence over the installed one. In the next line a
    // homebrew candidate gives no provider at all, with no return to the installed github.
    EXPECT_EQ(versionBranchProvider(rowFor("5.2", "sparkle", "github")), "github");
    EXPECT_EQ(versionBranchProvider(rowFor("5.2", "github", "homebrew")), std::nullopt);
    EXPECT_EQ(versionBranchProvider(rowFor("5 Pro", "sparkle", std::nullopt)), std::nullopt);
    EXPECT_EQ(versionBranchProvider(rowFor("1.2 (45)", "sparkle", std::nullopt)), std::nullopt);
    auto adopted = rowFor("5.2", "sparkle", std::nullopt);
    // Adoption by Homebrew rules a branch out even though the installed provider is still sparkle.
    adopted.installation.homebrewStatus = HomebrewStatus::adopted("app");
    EXPECT_EQ(versionBranchProvider(adopted), std::nullopt);
}

TEST(VersionBranchSelection, PinStoresThroughTheSettingsInterfaceAndGuardsUpdates) {
    InMemoryBranchStore store;
    const auto installation =
        makeInstallation("5.2", std::nullopt, "Com.Example.App", "/Applications/Tools/../My App.app/", "sparkle");
    // The bundle identifier is lower-cased, while the path is normalised but keeps its case:
    // "Tools/.." and the closing slash disappear. Two spellings of one location therefore share a
    // pin.
    EXPECT_EQ(versionBranchInstallationKey(installation), "com.example.app|/Applications/My App.app");

    store.setVersionBranchSelection(VersionBranchSelection{5, "sparkle"}, installation);
    // Compares the exact text, so renaming a field or changing the key format shows up here as a
    // change to stored settings.
    EXPECT_EQ(store.stored, R"({"com.example.app|/Applications/My App.app":{"majorVersion":5,"providerIdentifier":"sparkle"}})");
    const auto pinned = store.versionBranchSelection(installation);
    EXPECT_EQ(pinned, (VersionBranchSelection{5, "sparkle"}));
    store.setVersionBranchSelection(VersionBranchSelection{-1, "sparkle"}, installation);  // refused, kept
    store.setVersionBranchSelection(VersionBranchSelection{5, "homebrew"}, installation);
    EXPECT_EQ(store.versionBranchSelection(installation), pinned);

    // Before installing: a candidate outside the pinned major is refused with the branch message.
    EXPECT_TRUE(checkVersionBranch(pinned, installation.currentVersion, "5.9.1", "sparkle").has_value());
    const auto refused = checkVersionBranch(pinned, installation.currentVersion, "6.0", "sparkle");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().description(), "The update is outside the selected version branch. Scan again before updating.");
    EXPECT_FALSE(checkVersionBranch(pinned, "6.0", "5.9", "sparkle").has_value());  // the installed app moved on
    // The major version fits; the differing provider alone causes the refusal.
    EXPECT_FALSE(checkVersionBranch(pinned, "5.2", "5.9", "github").has_value());
    // Without a pin there is nothing to guard, so a jump from 5.2 to 9.0 passes.
    EXPECT_TRUE(checkVersionBranch(std::nullopt, "5.2", "9.0", "github").has_value());

    store.setVersionBranchSelection(std::nullopt, installation);
    EXPECT_EQ(store.versionBranchSelection(installation), std::nullopt);
    // The entry itself must be gone, not stored as null.
    EXPECT_EQ(store.stored, "{}");
}

// Both fields are required with their exact types, and the placeholder must not look like an
// available update.
TEST(VersionBranchSelection, JsonAndPlaceholder) {
    EXPECT_FALSE(decodeRecordText<VersionBranchSelection>(R"({"majorVersion":5})", DateEncoding::secondsSince2001)
                     .has_value());
    EXPECT_FALSE(decodeRecordText<VersionBranchSelection>(R"({"majorVersion":"5","providerIdentifier":"github"})",
                                                          DateEncoding::secondsSince2001)
                     .has_value());
    // The first entry is complete, but the second lacks its provider and the whole map is
    // rejected. A single bad entry thus costs the others too.
    EXPECT_FALSE(decodeVersionBranchSelections(nlohmann::json::parse(
                                                   R"({"a|/A.app":{"majorVersion":1,"providerIdentifier":"github"},
                                                       "b|/B.app":{"majorVersion":2}})"))
                     .has_value());

    const auto installation = makeInstallation("5.2", "520", "com.example.app", "/Applications/App.app", "sparkle");
    // The placeholder repeats the installed version and marks itself through a payload key, so
    // code that reads it must look at the payload and not at the version.
    const auto placeholder = AppUpdateInfo::versionBranchUnavailable(installation, "sparkle");
    EXPECT_EQ(placeholder.appInstallationId, installation.id);
    EXPECT_EQ(placeholder.latestVersion, "5.2");
    EXPECT_EQ(placeholder.actionPayload, (std::map<std::string, std::string>{{"versionBranchUnavailable", "true"}}));
    EXPECT_FALSE(placeholder.latestBuildNumber || placeholder.downloadURL || placeholder.publishedDate);
    // Two placeholders for the same installation get different identifiers, so the id cannot be
    // used to recognise one.
    EXPECT_NE(placeholder.id, AppUpdateInfo::versionBranchUnavailable(installation, "sparkle").id);
    const auto row = AppWithUpdate::make(installation, placeholder, UpdateInfoOrigin::live(), false, {},
                                         OSVersionInfo{14, 5, 0});
    // The row reports no update, yet its status is unknown: finding nothing in the branch does not
    // prove the app current.
    EXPECT_FALSE(row.baseIsUpdateAvailable);
    EXPECT_EQ(row.status(), AppStatus::unknown);
}

}  // namespace
}  // namespace tandrel
