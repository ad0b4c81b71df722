/*
 * Checks what a version-branch picker offers and says for an installed app, and which selection a
 * choice turns into. Each row of the table describes an installation, its update provider, an
 * optional pinned major version and the engine's state. A helper turns the row into a picker,
 * whose visibility, items, current value, enablement and caption are then compared together. The
 * second test covers the step back from a chosen value to a stored selection.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/whatsnew/VersionBranchPicker.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

using Item = VersionBranchPicker::Item;
using Caption = VersionBranchPicker::Caption;

const std::string kInvitation =
    "Prefer to keep this major version? Follow its maintenance releases without moving to the next major version.";
// Names the pinned major version, not the installed one: with 6.0 installed and a pin on 5 the
// text says "Following 5.x".
std::string following(int major) {
    return "Following " + std::to_string(major) +
           ".x. Updates to newer major versions are excluded, including Update All. Maintenance releases depend on "
           "what the publisher provides.";
}
const Caption kProgress{Caption::Kind::progress, "Checking the selected branch\u2026", std::nullopt};
const Caption kUnverified{Caption::Kind::warning,
                          "Couldn\u2019t verify this branch. Try scanning again; newer major versions remain excluded.",
                          "exclamationmark.circle"};

struct Row {
    // Not explicit, so the table and the calls to picker() can pass a braced list and leave out
    // trailing values. The three states after the pin and canChange are plain bools told apart
    // only by position. In the initialisers the name inside the parentheses is the parameter, not
    // the member it hides.
    Row(std::string installed, std::string provider, std::optional<int> pin = std::nullopt, bool adopted = false,
        bool unavailable = false, bool changing = false, bool canChange = true)
        : installed(std::move(installed)), provider(std::move(provider)), pin(pin), adopted(adopted),
          unavailable(unavailable), changing(changing), canChange(canChange) {}
    std::string installed;
    std::string provider;
    std::optional<int> pin;
    bool adopted;
    bool unavailable;
    bool changing;
    bool canChange;
};

VersionBranchPicker picker(const Row& r) {
    VersionBranchPicker p;
    p.app.installation = test::makeInstallation(r.installed, std::nullopt, "com.example.app", "/Applications/App.app", r.provider);
    // The accessibility label ends with this name, which the last check of the file relies on.
    p.app.installation.name = "App";
    if (r.adopted) p.app.installation.homebrewStatus = HomebrewStatus::adopted("app");
    std::map<std::string, std::string> payload;
    // The key is added only for rows marked unavailable; the payload of the others stays empty.
    if (r.unavailable) payload["versionBranchUnavailable"] = "";
    p.app.updateInfo = test::makeCandidate(r.installed, std::nullopt, r.provider, payload);
    // The pin is stored under the same provider as the installation, so no row covers a pin that
    // belongs to another provider.
    if (r.pin) p.storedBranch = VersionBranchSelection{*r.pin, r.provider};
    p.isChangingVersionBranch = r.changing;
    // A change in progress also blocks new changes, so a row that sets only "changing" still gets
    // a disabled menu. The "engine busy" row has the menu disabled without a change running, and
    // there the ordinary caption stays.
    p.canChangeVersionBranch = r.canChange && !r.changing;
    return p;
}

TEST(VersionBranchPicker, ItemsEnablementAndCaptions) {
    struct Case {
        const char* name;
        Row row;
        bool shown;
        // "Stay on" marks the installed major version and "Following" a pin that has no such
        // entry. With 5.2 pinned to 5 both would be value 5, so one entry remains; with 6.0 pinned
        // to 5 both appear, the pin first. The adopted app gets no "Stay on" entry, but its pin on
        // 4 is still listed so that the current value has an item.
        std::vector<Item> items;
        std::int64_t current;
        bool enabled;
        // One caption at a time, in this precedence: progress, unverifiable branch, the pin being
        // followed, then the invitation. A hidden picker has none.
        std::optional<Caption> caption;
    };
    // The value -1 stands for having no pin. This entry is expected even in rows where the picker
    // is hidden.
    const Item latest{"Latest version", -1};
    const std::vector<Case> cases = {
        {"5.2 Sparkle, no pin", {"5.2", "sparkle"}, true, {latest, {"Stay on 5.x", 5}}, -1, true,
         Caption{Caption::Kind::text, kInvitation, std::nullopt}},
        {"5.2 pinned to 5", {"5.2", "sparkle", 5}, true, {latest, {"Stay on 5.x", 5}}, 5, true,
         Caption{Caption::Kind::text, following(5), std::nullopt}},
        {"6.0 still pinned to 5", {"6.0", "github", 5}, true, {latest, {"Following 5.x", 5}, {"Stay on 6.x", 6}}, 5,
         true, Caption{Caption::Kind::text, following(5), std::nullopt}},
        {"adopted by Homebrew, pin 4", {"4.3", "sparkle", 4, /*adopted=*/true}, true, {latest, {"Following 4.x", 4}}, 4,
         true, Caption{Caption::Kind::text, following(4), std::nullopt}},
        {"V3.1.0-beta", {"V3.1.0-beta", "github"}, true, {latest, {"Stay on 3.x", 3}}, -1, true,
         Caption{Caption::Kind::text, kInvitation, std::nullopt}},
        {"2024.1 (Build 5) does not parse", {"2024.1 (Build 5)", "sparkle"}, false, {latest}, -1, false, std::nullopt},
        {"App Store, no pin", {"5.2", "app_store"}, false, {latest}, -1, false, std::nullopt},
        {"engine busy", {"5.2", "sparkle", std::nullopt, false, false, false, /*canChange=*/false}, true,
         {latest, {"Stay on 5.x", 5}}, -1, false, Caption{Caption::Kind::text, kInvitation, std::nullopt}},
        {"branch unverifiable", {"5.2", "sparkle", 5, false, /*unavailable=*/true}, true, {latest, {"Stay on 5.x", 5}},
         5, true, kUnverified},
        {"changing wins over unverifiable", {"5.2", "sparkle", 5, false, true, /*changing=*/true}, true,
         {latest, {"Stay on 5.x", 5}}, 5, false, kProgress},
    };
    for (const Case& c : cases) {
        const VersionBranchPicker p = picker(c.row);
        // The other answers are checked for hidden pickers as well, so they have to be well
        // defined there: one item, value -1, a disabled menu and no caption.
        EXPECT_EQ(p.isShown(), c.shown) << c.name;
        EXPECT_EQ(p.items(), c.items) << c.name;
        EXPECT_EQ(p.currentValue(), c.current) << c.name;
        EXPECT_EQ(p.isMenuEnabled(), c.enabled) << c.name;
        EXPECT_EQ(p.caption(), c.caption) << c.name;
    }
}

TEST(VersionBranchPicker, ChoicesAskForTheBranchProvider) {
    const VersionBranchPicker moved = picker({"6.0", "sparkle", 5});
    // A choice becomes the major version together with the provider of the branch, here "sparkle".
    // The picker does not compare the choice with the installed 6.0.
    EXPECT_EQ(moved.requestedSelection(6), (VersionBranchSelection{6, "sparkle"}));
    EXPECT_EQ(moved.requestedSelection(5), (VersionBranchSelection{5, "sparkle"}));  // the engine refuses it
    // Choosing the latest version means storing no selection, which removes the pin.
    EXPECT_EQ(moved.requestedSelection(-1), std::nullopt);
    const VersionBranchPicker adopted = picker({"4.3", "sparkle", 4, true});
    EXPECT_EQ(adopted.requestedSelection(4), std::nullopt);  // without a provider every choice clears the pin
    EXPECT_EQ(moved.accessibilityLabel(), "Version branch for App");
}

}  // namespace
}  // namespace tandrel
