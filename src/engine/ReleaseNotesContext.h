#pragma once

#include <string_view>

#include "model/AppInstallation.h"
#include "model/AppUpdateInfo.h"
#include "model/ReleaseNotesResult.h"

namespace tandrel {

// What the release-notes resolver is told about one update: the application, both versions, the
// source the update came from and where that source publishes (read from the update's payload).
AppUpdateContext makeAppUpdateContext(const AppInstallation& installation, const AppUpdateInfo& info);

// Whether text stored as release notes is the frame of a web page (navigation, cookie banner,
// footer) rather than notes: three or more of the frame phrases in a text under 2000 characters.
bool looksLikePageBoilerplate(std::string_view text);

}  // namespace tandrel
