#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// Event reading of XML documents over expat, with namespace processing. Names are reported three
// ways: the local name, the namespace URI (empty when none) and the qualified name as written
// ("sparkle:version", or just the local name without a prefix). Documents that declare entities
// are refused (this stops entity-expansion attacks); external entities and DTDs are never loaded.

struct XmlAttribute {
    std::string localName;
    std::string namespaceURI;
    std::string qualifiedName;
    std::string value;
};

// The attribute with this qualified name ("url", "sparkle:version"), or nullptr.
const XmlAttribute* findAttribute(const std::vector<XmlAttribute>& attributes, std::string_view qualifiedName);
// The value of the attribute with this qualified name, or nothing.
std::optional<std::string> attributeValue(const std::vector<XmlAttribute>& attributes, std::string_view qualifiedName);
// The attribute with this namespace URI and local name, or nullptr.
const XmlAttribute* findAttribute(const std::vector<XmlAttribute>& attributes, std::string_view namespaceURI,
                                  std::string_view localName);

struct XmlLimits {
    std::size_t maxBytes = 16 * 1024 * 1024;
    std::size_t maxDepth = 256;
};

struct XmlError {
    enum class Kind { tooLarge, malformed, entitiesRefused, tooDeep, stoppedByHandler };
    Kind kind;
    std::string message;  // includes the line number where there is one
    std::size_t line = 0;
    std::size_t column = 0;

    std::string description() const { return message; }
};

// Callbacks must not throw; an exception from one stops parsing and is rethrown by parseXml. The
// names, texts and attribute list a callback receives are valid only during that call (the reader
// reuses their buffers); a handler copies what it keeps.
//
// Documents in an encoding that expat does not know itself (windows-1252, ISO-8859-x, Shift_JIS, ...)
// are read through the ICU converter of that name; stateful encodings (ISO-2022, UTF-7) are refused.
class XmlEventHandler {
public:
    virtual ~XmlEventHandler() = default;
    virtual void startElement(std::string_view /*localName*/, std::string_view /*namespaceURI*/,
                              std::string_view /*qualifiedName*/, const std::vector<XmlAttribute>& /*attributes*/) {}
    virtual void endElement(std::string_view /*localName*/, std::string_view /*namespaceURI*/,
                            std::string_view /*qualifiedName*/) {}
    // Character data between tags, entities resolved. Adjacent pieces are delivered as one call.
    virtual void characters(std::string_view /*text*/) {}
    // The content of one CDATA section. By default it counts as character data, so a reader that
    // only listens to characters() still sees text written as CDATA.
    virtual void cdata(std::string_view text) { characters(text); }
    // None by default. A handler that gathers all text of the element being read in one string of
    // its own may name that string here: the reader then appends character data and CDATA to it as
    // it reads them, in document order, before the next start or end tag is reported, and never
    // calls characters() or cdata(). This saves gathering every text twice. The string must live
    // until reading ends; the handler may change it in its callbacks (clear it at a start tag, trim
    // it at an end tag). Asked once, when reading starts.
    virtual std::string* textBuffer() { return nullptr; }
    // Asked after every callback; true stops parsing with Kind::stoppedByHandler.
    virtual bool shouldStop() const { return false; }
};

// With namespace processing off, names arrive exactly as written ("content:encoded") as local and
// qualified name alike, with an empty namespace URI, and undeclared prefixes are no error.
enum class XmlNamespaces { process, ignore };

std::expected<void, XmlError> parseXml(std::string_view document, XmlEventHandler& handler, XmlLimits limits = {},
                                       XmlNamespaces namespaces = XmlNamespaces::process);

}  // namespace tandrel
