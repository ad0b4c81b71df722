/*
 * Builds the release feed, package and download page addresses from the struct's hosts and product
 * name. The version goes into the package address exactly as given, and that result stays unparsed
 * text.
 */
#include "sources/CuratedPublisherFeed.h"

namespace tandrel {

std::optional<Url> CuratedPublisherFeed::feedURL() const {
    return Url::parse("https://" + downloadHost + "/desktop/releases/darwin/universal/RELEASES.json");
}

std::string CuratedPublisherFeed::downloadURLText(std::string_view version) const {
    return "https://" + downloadHost + "/desktop/releases/darwin/universal/" + productName + "-darwin-universal-" +
           std::string(version) + ".zip";
}

std::optional<Url> CuratedPublisherFeed::downloadPage() const { return Url::parse("https://" + webHost + "/download"); }

}  // namespace tandrel
