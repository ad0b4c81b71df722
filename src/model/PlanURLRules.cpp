/*
 * Tests parsed URLs against the rules for plans and strips the private parts from metadata URLs.
 * The functions hold no state and do not call one another, so their rules do not imply each other:
 * the strict test allows a query, and the persistable test ignores the scheme.
 */
#include "model/PlanURLRules.h"

#include "base/Text.h"

namespace tandrel {

bool isStrictHTTPSURL(const Url& url) {
    if (toLower(url.scheme()) != "https") return false;
    const auto host = url.host();
    if (!host || host->empty()) return false;
    return !url.user() && !url.password() && !url.fragment();
}

Url sanitizedMetadataURL(const Url& url) {
    if (!url.user() && !url.password() && !url.query() && !url.fragment()) return url;
    std::string text = url.scheme() + ":";
    if (url.hasAuthority()) {
        const std::string host = url.host().value_or("");
        text += "//";
        // A host with a colon is an IPv6 literal and needs brackets, or its colons would run into
        // the port: ::1 with port 8443 becomes [::1]:8443.
        text += host.find(':') != std::string::npos ? "[" + host + "]" : host;
        if (url.port()) text += ":" + std::to_string(*url.port());
    }
    text += url.percentEncodedPath();
    auto rebuilt = Url::parse(text);
    return rebuilt ? *rebuilt : url;
}

bool isPersistableArtifactURL(const Url& url) {
    return !url.user() && !url.password() && !url.query() && !url.fragment();
}

bool validatedWebsiteURL(const Url& url, std::span<const std::string> storefrontHosts) {
    if (toLower(url.scheme()) != "https") return false;
    const auto host = url.host();
    if (!host) return false;
    const std::string lowered = toLower(*host);
    if (lowered.empty()) return false;
    if (url.user() || url.password() || url.query() || url.fragment()) return false;
    for (const std::string& storefront : storefrontHosts) {
        const std::string name = toLower(storefront);
        if (lowered == name) return false;
        const std::string suffix = "." + name;
        if (lowered.size() > suffix.size() && lowered.ends_with(suffix)) return false;
    }
    return true;
}

}  // namespace tandrel
