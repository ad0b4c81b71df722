#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/Url.h"

namespace tandrel {

// The one application of unknown source whose publisher keeps a JSON release feed at a fixed
// address beside fixed download addresses. The same values serve the unknown-source detection,
// the unknown-source plan builder and the promotion checks, so they live in one place.
struct CuratedPublisherFeed {
    std::string bundleIdentifier = "zozudive.vezevu.razizer";
    std::string productName = "Zadeda";
    std::string downloadHost = "downloads.curated-publisher.example";
    std::string webHost = "www.curated-publisher.example";

    static constexpr std::size_t maxFeedBytes = 2'000'000;
    static constexpr std::string_view userAgent = "Mozilla/5.0";

    // "https://<download host>/desktop/releases/darwin/universal/RELEASES.json".
    std::optional<Url> feedURL() const;
    // "https://<download host>/desktop/releases/darwin/universal/<product>-darwin-universal-<version>.zip".
    std::string downloadURLText(std::string_view version) const;
    // "https://<web host>/download".
    std::optional<Url> downloadPage() const;
};

}  // namespace tandrel
