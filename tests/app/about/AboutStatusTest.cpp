/*
 * Pins how a self-update state is turned into what the user reads in the about window, the about
 * section, the update switches and the footer of the release screen. One precedence table feeds
 * the first two tests through stateOf, and each of them matches its own expected values to that
 * table by index. The switches test builds its states with the same helper, while the footer test
 * passes release content and install stage directly. The functions under test are called with
 * plain values, so no service, clock or window is needed.
 */
#include <gtest/gtest.h>

#include "app/about/AboutStatus.h"
#include "app/about/TandrelReleaseNotesFooter.h"

namespace tandrel {
namespace {

using InstallState = SelfUpdateService::InstallState;
using Kind = AboutStatusKind;

// Every combination that matters: the install stage beats an update, an update beats a running
// check, a check beats an error.
struct PrecedenceCase {
    InstallState install;
    bool update;
    bool checking;
    bool error;
    Kind kind;
};

// Row order is shared with the tests below: texts has one entry per row, rows has one for each row
// but the last, and indexes 0 and 6 are also used on their own. A row added or moved here has to
// be matched in both lists.
const PrecedenceCase precedence[] = {
    {InstallState::downloading, true, true, true, Kind::downloading},
    {InstallState::installing, true, true, true, Kind::installing},
    {InstallState::relaunching, true, true, true, Kind::relaunching},
    {InstallState::idle, true, true, true, Kind::updateAvailable},
    {InstallState::idle, false, true, true, Kind::checking},
    {InstallState::idle, false, false, true, Kind::error},
    {InstallState::idle, false, false, false, Kind::none},
};

// Does not read c.kind, which is why the switches test can pass Kind::none as a filler. The
// progress is 0.35 in every state, idle ones included.
SelfUpdateService::State stateOf(const PrecedenceCase& c) {
    SelfUpdateService::State state;
    state.installState = c.install;
    if (c.update) state.updateAvailable = TandrelRelease{"v1.2.0", "notes"};
    state.isChecking = c.checking;
    if (c.error) state.error = "The signed release manifest could not be verified.";
    state.downloadProgress = 0.35;
    return state;
}

TEST(AboutStatusTest, AboutWindowPrecedence) {
    // The update text keeps the tag's leading "v", the error sentence is passed through unchanged,
    // and the state with nothing to report gives an empty text.
    const char* texts[] = {"Downloading update\u2026", "Installing update\u2026", "Relaunching\u2026",
                           "New version available: v1.2.0", "Checking for updates\u2026",
                           "The signed release manifest could not be verified.", ""};
    for (std::size_t i = 0; i < std::size(precedence); ++i) {
        SCOPED_TRACE(i);
        const auto status = aboutWindowStatus(stateOf(precedence[i]));
        EXPECT_EQ(status.kind, precedence[i].kind);
        EXPECT_EQ(status.text, texts[i]);
        EXPECT_EQ(status.showsViewUpdate, precedence[i].kind == Kind::updateAvailable);
    }
    // Row 0 is the downloading one, so the service's own fraction has to arrive unscaled.
    EXPECT_DOUBLE_EQ(aboutWindowStatus(stateOf(precedence[0])).progress, 0.35);
}

TEST(AboutStatusTest, AboutSectionPrecedence) {
    using Trailing = AboutSectionStatusRow::Trailing;
    struct Row {
        const char* label;
        std::optional<std::string> subtitle;
        Trailing trailing;
    };
    // Unlike the window, the section splits its wording: the version and the error sentence move
    // to the subtitle, under a fixed label. There are six rows for seven states, because the last
    // state has no row at all and is checked after the loop.
    const Row rows[] = {
        {"Downloading update\u2026", std::nullopt, Trailing::progressBar},
        {"Installing update\u2026", std::nullopt, Trailing::spinner},
        {"Relaunching\u2026", std::nullopt, Trailing::spinner},
        {"New version available", "v1.2.0", Trailing::viewUpdate},
        {"Checking for updates\u2026", std::nullopt, Trailing::spinner},
        {"Update error", "The signed release manifest could not be verified.", Trailing::retry},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        const auto row = aboutSectionStatusRow(stateOf(precedence[i]));
        // Has to be an ASSERT: the lines after it dereference row, which is empty when there is
        // nothing to show.
        ASSERT_TRUE(row);
        EXPECT_EQ(row->kind, precedence[i].kind);
        EXPECT_EQ(row->label, rows[i].label);
        EXPECT_EQ(row->subtitle, rows[i].subtitle);
        EXPECT_EQ(row->trailing, rows[i].trailing);
    }
    EXPECT_FALSE(aboutSectionStatusRow(stateOf(precedence[6])));
}

TEST(AboutStatusTest, TheInstallSwitchFollowsAutoCheckAndTheInstallStage) {
    struct Case {
        InstallState install;
        bool autoCheck, update, checking, error;
        bool enabled, divider;
    };
    // The switch is enabled when auto-check is on and the stage is idle; a waiting update, a
    // running check or an error does not disable it. The divider appears for a stage under way, an
    // update or a check. For example, downloading with auto-check on gives enabled false and
    // divider true.
    const Case cases[] = {
        {InstallState::idle, true, false, false, false, true, false},
        {InstallState::idle, false, false, false, false, false, false},
        {InstallState::downloading, true, false, false, false, false, true},
        {InstallState::installing, true, false, false, false, false, true},
        {InstallState::idle, true, true, false, false, true, true},
        {InstallState::idle, true, false, true, false, true, true},
        // The error row follows without a divider.
        {InstallState::idle, true, false, false, true, true, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        const auto switches = aboutUpdateSwitches(stateOf({c.install, c.update, c.checking, c.error, Kind::none}), c.autoCheck);
        EXPECT_EQ(switches.installEnabled, c.enabled);
        EXPECT_EQ(switches.installHasDivider, c.divider);
        // The subtitle depends on auto-check alone: a switch disabled by a running installation
        // gets no explanation.
        EXPECT_EQ(switches.installSubtitle.has_value(), !c.autoCheck);
    }
    EXPECT_EQ(aboutUpdateSwitches({}, false).installSubtitle, "Requires auto-check");
    EXPECT_EQ(aboutAppVersion(std::nullopt), "1.0");
    EXPECT_EQ(aboutAppVersion("1.1.32"), "1.1.32");
}

TEST(AboutStatusTest, ReleaseScreenFooterAction) {
    using Footer = TandrelReleaseNotesFooterAction::Kind;
    struct Case {
        std::string version;
        bool available;
        InstallState install;
        bool customize, explore;
        Footer kind;
        std::string text;
    };
    // The install stage decides first, so 1.1.32 reads "Downloading…" although no update is
    // available. Next comes availability: 1.1.33 as an update offers Install, not the command line
    // action it offers once installed. Last comes the version with its own flag: 1.1.33 needs
    // explore, 1.1.31 needs customize, and 1.1.32 and 1.1.34 get no action even with both flags
    // on.
    const Case cases[] = {
        {"1.1.32", false, InstallState::downloading, true, true, Footer::downloading, "Downloading\u2026"},
        {"1.1.32", false, InstallState::installing, true, true, Footer::busy, "Installing\u2026"},
        {"1.2.0", true, InstallState::relaunching, true, true, Footer::busy, "Relaunching\u2026"},
        {"1.1.33", true, InstallState::idle, true, true, Footer::install, "Install Update"},
        {"1.1.33", false, InstallState::idle, true, true, Footer::exploreCommandLine, "Explore Command Line"},
        {"1.1.33", false, InstallState::idle, true, false, Footer::none, ""},
        {"1.1.31", false, InstallState::idle, true, true, Footer::customizeShortcuts, "Make it yours"},
        {"1.1.31", false, InstallState::idle, false, true, Footer::none, ""},
        {"1.1.32", false, InstallState::idle, true, true, Footer::none, ""},
        {"1.1.34", false, InstallState::idle, true, true, Footer::none, ""},
    };
    for (const auto& c : cases) {
        // Several rows share a version, so a failure is told apart by the expected kind and text
        // as well as by this trace.
        SCOPED_TRACE(c.version);
        const auto action =
            tandrelReleaseNotesFooterAction({c.version, c.available, ""}, c.install, 0.5, c.customize, c.explore);
        EXPECT_EQ(action.kind, c.kind);
        EXPECT_EQ(action.text, c.text);
    }
    // Both flags are off here, which shows that the download stage and its progress do not depend
    // on them.
    EXPECT_DOUBLE_EQ(tandrelReleaseNotesFooterAction({"1.2.0", true, ""}, InstallState::downloading, 0.5, false, false).progress, 0.5);
    EXPECT_EQ(tandrelReleaseNotesCloseTitle({"1.2.0", true, ""}), "Not now");
    EXPECT_EQ(tandrelReleaseNotesCloseTitle({"1.1.32", false, ""}), "Done");
}

}  // namespace
}  // namespace tandrel
