#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Xml.h"
#include "releasenotes/ReleaseNotesFeedEntry.h"

namespace tandrel {

// Collects the items of an RSS feed and the entries of an Atom feed from the events of one parse
// with namespace processing off (names arrive with their prefixes, "content:encoded"). One
// instance per document.
//
// Text inside a field is collected whole: CDATA sections count (most feeds carry their HTML notes
// that way), and text around nested elements (an XHTML Atom content) is kept, without the tags.
class ReleaseNotesXMLFeedParser final : public XmlEventHandler {
public:
    enum class EntryKind { rssItem, atomEntry };

    struct EntryBuilder {
        std::optional<std::string> title;
        std::optional<Url> link;
        std::optional<std::string> content;
    };

    void startElement(std::string_view localName, std::string_view namespaceURI, std::string_view qualifiedName,
                      const std::vector<XmlAttribute>& attributes) override;
    void endElement(std::string_view localName, std::string_view namespaceURI, std::string_view qualifiedName) override;
    void characters(std::string_view text) override;

    const std::vector<ReleaseNotesFeedEntry>& entries() const { return entries_; }

    // Parses a feed body; the entries completed before any error count.
    static std::vector<ReleaseNotesFeedEntry> parse(std::string_view body);

private:
    std::optional<EntryBuilder> currentEntry_;
    std::optional<std::string> currentElement_;
    std::string currentText_;
    std::optional<EntryKind> currentKind_;
    // Elements opened inside the field being collected; their text joins the field's text.
    int nestedDepth_ = 0;
    std::vector<ReleaseNotesFeedEntry> entries_;
};

}  // namespace tandrel
