/*
 * Reduces a snapshot of the self-update state to what the About window and the About section
 * display. Both status builders first ask aboutStatusKind which condition wins and then fill in
 * only the fields that kind needs, so the two surfaces agree on the condition even where their
 * wording differs. The switch and version helpers work independently of that ranking. Nothing is
 * kept between calls, so a caller asks again whenever the state changes.
 */
#include "app/about/AboutStatus.h"

#include "settings/Localization.h"

namespace tandrel {

// An install phase outranks everything else: a release that is downloading normally still has
// updateAvailable set, yet the result is downloading. Only idle leaves the switch and reaches the
// checks below.
AboutStatusKind aboutStatusKind(const SelfUpdateService::State& state) {
    using InstallState = SelfUpdateService::InstallState;
    switch (state.installState) {
        case InstallState::downloading: return AboutStatusKind::downloading;
        case InstallState::installing: return AboutStatusKind::installing;
        case InstallState::relaunching: return AboutStatusKind::relaunching;
        case InstallState::idle: break;
    }
    // A found release stays on show while a new check runs: with updateAvailable set and
    // isChecking true the result is updateAvailable. An error appears only when there is neither a
    // release nor a running check.
    if (state.updateAvailable) return AboutStatusKind::updateAvailable;
    if (state.isChecking) return AboutStatusKind::checking;
    if (state.error) return AboutStatusKind::error;
    return AboutStatusKind::none;
}

AboutWindowStatus aboutWindowStatus(const SelfUpdateService::State& state) {
    AboutWindowStatus status;
    status.kind = aboutStatusKind(state);
    switch (status.kind) {
        case AboutStatusKind::downloading:
            status.text = localized("Downloading update\u2026");
            status.progress = state.downloadProgress;
            break;
        case AboutStatusKind::installing: status.text = localized("Installing update\u2026"); break;
        case AboutStatusKind::relaunching: status.text = localized("Relaunching\u2026"); break;
        case AboutStatusKind::updateAvailable:
            // The dereference relies on aboutStatusKind having tested updateAvailable before
            // choosing this kind. The tag is appended unchanged, so a tag "v1.2.0" keeps its "v"
            // here.
            status.text = localized("New version available: ") + state.updateAvailable->tag_name;
            status.showsViewUpdate = true;
            break;
        case AboutStatusKind::checking: status.text = localized("Checking for updates\u2026"); break;
        case AboutStatusKind::error: status.text = *state.error; break;  // exactly as the service words it
        case AboutStatusKind::none: break;
    }
    return status;
}

std::optional<AboutSectionStatusRow> aboutSectionStatusRow(const SelfUpdateService::State& state) {
    using Trailing = AboutSectionStatusRow::Trailing;
    AboutSectionStatusRow row;
    row.kind = aboutStatusKind(state);
    switch (row.kind) {
        // A returned row therefore never carries the kind none.
        case AboutStatusKind::none: return std::nullopt;
        case AboutStatusKind::downloading:
            row.label = localized("Downloading update\u2026");
            row.trailing = Trailing::progressBar;
            row.progress = state.downloadProgress;
            break;
        // Installing, relaunching and checking leave trailing at its default, the spinner.
        case AboutStatusKind::installing: row.label = localized("Installing update\u2026"); break;
        case AboutStatusKind::relaunching: row.label = localized("Relaunching\u2026"); break;
        case AboutStatusKind::updateAvailable:
            row.label = localized("New version available");
            row.subtitle = localized(state.updateAvailable->tag_name);
            row.trailing = Trailing::viewUpdate;
            break;
        case AboutStatusKind::checking: row.label = localized("Checking for updates\u2026"); break;
        case AboutStatusKind::error:
            row.label = localized("Update error");
            row.subtitle = localized(*state.error);
            row.trailing = Trailing::retry;
            break;
    }
    return row;
}

AboutUpdateSwitches aboutUpdateSwitches(const SelfUpdateService::State& state, bool autoCheck) {
    const bool idle = state.installState == SelfUpdateService::InstallState::idle;
    AboutUpdateSwitches switches;
    switches.installEnabled = autoCheck && idle;
    // The divider does not depend on autoCheck: with checks off and a check still running, the
    // switch is disabled but the divider is drawn.
    switches.installHasDivider = state.updateAvailable.has_value() || state.isChecking || !idle;
    if (!autoCheck) switches.installSubtitle = localized("Requires auto-check");
    return switches;
}

std::string aboutAppVersion(const std::optional<std::string>& shortVersion) {
    // Only an absent version becomes "1.0"; a present but empty one is returned empty.
    return shortVersion ? *shortVersion : "1.0";
}

}  // namespace tandrel
