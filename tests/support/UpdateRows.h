#pragma once

#include <string>

#include "model/AppWithUpdate.h"
#include "support/ModelFixtures.h"

namespace tandrel::test {

// A row of the application `name` (at "/Applications/<name>.app", "com.example.<name>") at 1.0
// with an update to 2.0 available.
inline AppWithUpdate makeUpdateAvailableRow(const std::string& name) {
    AppWithUpdate result;
    result.installation = makeInstallation("1.0", std::nullopt, "com.example." + name, "/Applications/" + name + ".app");
    result.installation.name = name;
    result.updateInfo = makeCandidate("2.0");
    result.baseStatus = AppStatus::updateAvailable;
    result.baseIsUpdateAvailable = true;
    return result;
}

}  // namespace tandrel::test
