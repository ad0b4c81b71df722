#pragma once

#include <optional>
#include <string_view>

#include "base/Url.h"

namespace tandrel {

// How a release-notes page was discovered; the raw values are the labels the logs print.
enum class DiscoverySource { directCandidate, homepageLink, wellKnown, fallbackSearch };

std::string_view rawValue(DiscoverySource source);
std::optional<DiscoverySource> discoverySourceFromRaw(std::string_view raw);

// A page that most likely holds an application's release notes.
struct ReleaseNotesDiscoveryResult {
    Url url;
    double confidence = 0;  // 0 to 1
    DiscoverySource source = DiscoverySource::directCandidate;

    bool operator==(const ReleaseNotesDiscoveryResult&) const = default;
};

}  // namespace tandrel
