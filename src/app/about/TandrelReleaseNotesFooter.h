#pragma once

#include <string>

#include "app/about/TandrelReleaseScreenContent.h"
#include "selfupdate/SelfUpdateService.h"

namespace tandrel {

// The action area of the release screen's footer, chosen by the first rule that applies.
struct TandrelReleaseNotesFooterAction {
    enum class Kind { busy, downloading, install, exploreCommandLine, customizeShortcuts, none };
    Kind kind = Kind::none;
    std::string text;     // the busy or download text, or the button's title (localized)
    std::string tooltip;  // the button's help text
    double progress = 0;  // downloading: the bar's value out of 1
};

TandrelReleaseNotesFooterAction tandrelReleaseNotesFooterAction(const TandrelReleaseScreenContent& content,
                                                                SelfUpdateService::InstallState installState,
                                                                double downloadProgress, bool canCustomizeShortcuts,
                                                                bool canExploreCommandLine);

// "Not now" for an available update, "Done" for the installed release.
std::string tandrelReleaseNotesCloseTitle(const TandrelReleaseScreenContent& content);

}  // namespace tandrel
