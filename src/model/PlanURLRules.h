#pragma once

#include <span>
#include <string>

#include "base/Url.h"

namespace tandrel {

// The URL rules of update candidates and execution plans, shared by the plan builders, the
// providers and the operation layer.

// https (any letter case), a non-empty host, no user or password, no fragment. Port, path and
// query are not looked at.
bool isStrictHTTPSURL(const Url& url);

// The URL without user, password, query and fragment (scheme, host, port and path kept); the URL
// unchanged when the result would not parse.
Url sanitizedMetadataURL(const Url& url);

// False when the URL has a user, a password, a query or a fragment (an empty "?" or "#" counts).
bool isPersistableArtifactURL(const Url& url);

// The check of a web page offered to the user: https, a host, no user, password, query or
// fragment (empty ones count), and a host that is none of the storefront hosts nor a subdomain of
// one (compared lower-cased).
bool validatedWebsiteURL(const Url& url, std::span<const std::string> storefrontHosts);

}  // namespace tandrel
