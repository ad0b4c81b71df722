/*
 * Chooses the button or progress text in the release screen's footer, and the title of its close
 * button. Rules are tried from the most urgent to the most optional, and each returns at once, so
 * their order is the priority.
 */
#include "app/about/TandrelReleaseNotesFooter.h"

#include "settings/Localization.h"

namespace tandrel {

TandrelReleaseNotesFooterAction tandrelReleaseNotesFooterAction(const TandrelReleaseScreenContent& content,
                                                                SelfUpdateService::InstallState installState,
                                                                double downloadProgress, bool canCustomizeShortcuts,
                                                                bool canExploreCommandLine) {
    using Kind = TandrelReleaseNotesFooterAction::Kind;
    using InstallState = SelfUpdateService::InstallState;
    if (installState == InstallState::installing) return {Kind::busy, localized("Installing\u2026"), {}, 0};
    if (installState == InstallState::relaunching) return {Kind::busy, localized("Relaunching\u2026"), {}, 0};
    if (installState == InstallState::downloading)
        return {Kind::downloading, localized("Downloading\u2026"), {}, downloadProgress};
    // This comes before the version rules, so 1.1.33 offered as an update gets the install button,
    // and the same version once installed can get its feature button.
    if (content.isAvailableUpdate) return {Kind::install, localized("Install Update"), {}, 0};
    if (content.version == "1.1.33" && canExploreCommandLine)
        return {Kind::exploreCommandLine, localized("Explore Command Line"), localized("Open Updates \u2192 Command Line"), 0};
    if (content.version == "1.1.31" && canCustomizeShortcuts)
        return {Kind::customizeShortcuts, localized("Make it yours"), localized("Open Preferences \u2192 Keyboard Shortcuts"),
                0};
    // The member defaults make this Kind::none with empty texts, also for 1.1.33 or 1.1.31 when
    // the matching capability flag is false.
    return {};
}

std::string tandrelReleaseNotesCloseTitle(const TandrelReleaseScreenContent& content) {
    return localized(content.isAvailableUpdate ? "Not now" : "Done");
}

}  // namespace tandrel
