#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Xml.h"

namespace tandrel {

// The facts of an Omaha 3.0 update-check answer, collected from element starts only. Names are
// compared exactly (letter case matters); nesting is not tracked, so in an answer for several
// applications the last updatecheck and manifest, the first qualifying codebase and the first
// named package win. One object per answer; whether the document was well-formed is parseXml's
// result, not this object's. The one reader of Omaha answers in the program.
class OmahaResponseParser final : public XmlEventHandler {
public:
    // "status" of the last updatecheck (a later one without the attribute clears it).
    std::optional<std::string> updateStatus;
    // "version" of the last manifest.
    std::optional<std::string> manifestVersion;
    // The first url codebase beginning with "https://", else the first codebase of all.
    std::optional<std::string> codebaseURL;
    // name, hash_sha256 and size of the first package with a name, else of the last package.
    std::optional<std::string> packageName;
    std::optional<std::string> packageSHA256;
    // Base-10 signed 64-bit with one optional sign; anything else is absent.
    std::optional<std::int64_t> packageSize;

    void startElement(std::string_view localName, std::string_view namespaceURI, std::string_view qualifiedName,
                      const std::vector<XmlAttribute>& attributes) override;

    // Reads a whole answer; none when the document is not well-formed or exceeds maxBytes.
    static std::optional<OmahaResponseParser> read(std::string_view body, std::size_t maxBytes);
};

}  // namespace tandrel
