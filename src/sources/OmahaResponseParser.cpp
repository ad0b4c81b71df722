/*
 * Runs a response body through parseXml with a fresh handler that copies attributes out of the
 * elements it recognises, and hands the filled handler back only when parsing succeeded.
 */
#include "sources/OmahaResponseParser.h"

#include "base/Text.h"

namespace tandrel {

void OmahaResponseParser::startElement(std::string_view localName, std::string_view, std::string_view,
                                       const std::vector<XmlAttribute>& attributes) {
    if (localName == "updatecheck") {
        updateStatus = attributeValue(attributes, "status");
    } else if (localName == "manifest") {
        manifestVersion = attributeValue(attributes, "version");
    } else if (localName == "url") {
        const auto codebase = attributeValue(attributes, "codebase");
        if (!codebase) return;
        // With codebases in the order http, https, https, the second one stays: it replaces the
        // first, and the third finds an https address already stored.
        if (!codebaseURL || (codebase->starts_with("https://") && !codebaseURL->starts_with("https://")))
            codebaseURL = codebase;
    } else if (localName == "package") {
        // A package without a name leaves packageName empty, so the next package overwrites all
        // three fields, hash and size included.
        if (packageName) return;
        packageName = attributeValue(attributes, "name");
        packageSHA256 = attributeValue(attributes, "hash_sha256");
        const auto size = attributeValue(attributes, "size");
        packageSize = size ? parseInt64(*size) : std::nullopt;
    }
}

std::optional<OmahaResponseParser> OmahaResponseParser::read(std::string_view body, std::size_t maxBytes) {
    OmahaResponseParser parser;
    if (!parseXml(body, parser, XmlLimits{.maxBytes = maxBytes})) return std::nullopt;
    return parser;
}

}  // namespace tandrel
