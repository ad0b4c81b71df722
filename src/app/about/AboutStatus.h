#pragma once

#include <optional>
#include <string>

#include "selfupdate/SelfUpdateService.h"

namespace tandrel {

// What the About window's status area and the About section's status row show for the published
// state of the self-update: the first that applies of downloading, installing, relaunching, an
// available update, a running check and the last error.
enum class AboutStatusKind { none, downloading, installing, relaunching, updateAvailable, checking, error };

AboutStatusKind aboutStatusKind(const SelfUpdateService::State& state);

// The About window's status area.
struct AboutWindowStatus {
    AboutStatusKind kind = AboutStatusKind::none;
    std::string text;            // the line shown ("Downloading update…", the error, ...), localized
    double progress = 0;         // downloading: the bar's value out of 1
    bool showsViewUpdate = false;
};
AboutWindowStatus aboutWindowStatus(const SelfUpdateService::State& state);

// The About section's status row; none when there is nothing to report.
struct AboutSectionStatusRow {
    enum class Trailing { progressBar, spinner, viewUpdate, retry };
    AboutStatusKind kind = AboutStatusKind::none;
    std::string label;
    std::optional<std::string> subtitle;
    Trailing trailing = Trailing::spinner;
    double progress = 0;
};
std::optional<AboutSectionStatusRow> aboutSectionStatusRow(const SelfUpdateService::State& state);

// The two self-update switches, shared by the About window and the About section.
struct AboutUpdateSwitches {
    bool installEnabled = false;    // "Automatically download and install…" can be changed
    bool installHasDivider = false;  // the section draws a divider under the second switch
    std::optional<std::string> installSubtitle;  // "Requires auto-check" while checks are off
};
AboutUpdateSwitches aboutUpdateSwitches(const SelfUpdateService::State& state, bool autoCheck);

// The version the About surfaces show: the bundle's short version, "1.0" when it names none.
std::string aboutAppVersion(const std::optional<std::string>& shortVersion);

}  // namespace tandrel
