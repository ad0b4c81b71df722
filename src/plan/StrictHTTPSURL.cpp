/*
 * Tests scheme, host, credentials and fragment in turn, failing at the first miss; an empty
 * fragment also fails.
 */
#include "plan/StrictHTTPSURL.h"

#include "base/Text.h"

namespace tandrel {

bool isStrictHTTPSURL(const Url& url) {
    if (toLower(url.scheme()) != "https") return false;
    const auto host = url.host();
    if (!host || host->empty()) return false;
    if (url.user() || url.password()) return false;
    return !url.fragment().has_value();
}

}  // namespace tandrel
