#pragma once

#include <optional>
#include <string>

#include "app/detail/AppUpgradeDetailPresentation.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

// The colours the detail pane names; the view resolves them against the palette when it draws.
enum class DetailColor { primary, secondary, amber, red, green, accent, white };

// A text with a system symbol before it.
struct DetailLabel {
    std::string text;
    std::string symbol;
    DetailColor color = DetailColor::secondary;

    bool operator==(const DetailLabel&) const = default;
};

// The one status badge under the version line.
struct DetailStatusBadge {
    DetailLabel label;
    bool hasTopMargin = true;  // 2 points; one line

    bool operator==(const DetailStatusBadge&) const = default;
};

// The version line: the installed version and, while an update is pending, the latest version
// with its stability pill (upper case) when that is not stable.
struct DetailVersionLine {
    std::string installedVersion;
    std::optional<std::string> latestVersion;
    std::optional<std::string> stabilityPill;

    bool operator==(const DetailVersionLine&) const = default;
};

// The first rule that matches: branch check unavailable, stale candidate, update available, up to
// date, newer edition installed.
DetailStatusBadge detailStatusBadge(const AppWithUpdate& displayedApp, const AppUpgradeDetailPresentation& presentation);

DetailVersionLine detailVersionLine(const AppWithUpdate& displayedApp, const AppUpgradeDetailPresentation& presentation);

}  // namespace tandrel
