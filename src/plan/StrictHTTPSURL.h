#pragma once

#include "base/Url.h"

namespace tandrel {

// An address fit to download from or to ask for update metadata: https (any letter case), a
// non-empty host, no user or password (even empty ones) and no fragment. Pure.
bool isStrictHTTPSURL(const Url& url);

}  // namespace tandrel
