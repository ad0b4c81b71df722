/*
 * Turns XML parser events into feed entries, one field of one entry at a time. parse runs the
 * events through a fresh handler: startElement opens an entry or a field, characters gathers text,
 * and endElement files that text under the field's name or moves the finished entry into entries_.
 * currentElement_ decides how the next start tag is read, so both handlers must keep it in step
 * with the tags.
 */
#include "releasenotes/ReleaseNotesXMLFeedParser.h"

#include "base/Text.h"
#include "releasenotes/ReleaseNotesResolver.h"

namespace tandrel {

namespace {

bool isEntryElement(std::string_view name) { return name == "item" || name == "entry"; }

}  // namespace

void ReleaseNotesXMLFeedParser::startElement(std::string_view localName, std::string_view /*namespaceURI*/,
                                             std::string_view qualifiedName,
                                             const std::vector<XmlAttribute>& attributes) {
    // An element inside a field being collected: its text belongs to the field.
    if (currentEntry_ && currentElement_ && !isEntryElement(*currentElement_) && !isEntryElement(localName)) {
        ++nestedDepth_;
        return;
    }
    nestedDepth_ = 0;
    currentElement_ = std::string(qualifiedName.empty() ? localName : qualifiedName);
    currentText_.clear();
    if (localName == "item") {
        currentEntry_ = EntryBuilder{};
        currentKind_ = EntryKind::rssItem;
    } else if (localName == "entry") {
        currentEntry_ = EntryBuilder{};
        currentKind_ = EntryKind::atomEntry;
    } else if (localName == "link" && currentEntry_ && currentKind_ == EntryKind::atomEntry) {
        // Atom carries the address in attributes. A missing rel counts as alternate, and a later
        // usable link replaces an earlier one, while RSS keeps the first.
        if (auto rel = attributeValue(attributes, "rel"); rel && toLower(*rel) != "alternate") return;
        if (auto href = attributeValue(attributes, "href")) {
            if (auto url = ReleaseNotesResolver::webURL(*href)) currentEntry_->link = std::move(url);
        }
    }
}

void ReleaseNotesXMLFeedParser::characters(std::string_view text) { currentText_ += text; }

void ReleaseNotesXMLFeedParser::endElement(std::string_view localName, std::string_view /*namespaceURI*/,
                                           std::string_view qualifiedName) {
    if (nestedDepth_ > 0) {
        --nestedDepth_;
        return;
    }
    // Text outside an entry, such as the feed's own title, is dropped; the next start tag clears
    // it.
    if (!currentEntry_) {
        currentElement_.reset();
        return;
    }
    if (isEntryElement(localName)) {
        entries_.push_back({std::move(currentEntry_->title), std::move(currentEntry_->link),
                            std::move(currentEntry_->content)});
        currentEntry_.reset();
        currentKind_.reset();
        currentElement_.reset();
        return;
    }
    std::string text = trimWhitespace(currentText_);
    currentText_.clear();
    if (!text.empty()) {
        const std::string_view name = qualifiedName.empty() ? localName : qualifiedName;
        if (name == "title") {
            currentEntry_->title = std::move(text);
        } else if (name == "link") {
            if (currentKind_ == EntryKind::rssItem && !currentEntry_->link) {
                if (auto url = ReleaseNotesResolver::webURL(text)) currentEntry_->link = std::move(url);
            }
        } else if (name == "description" || name == "content" || name == "content:encoded" || name == "summary") {
            // The first of these fields with text wins, in document order: a description ahead of
            // content:encoded is the one kept.
            if (!currentEntry_->content) currentEntry_->content = std::move(text);
        }
    }
    currentElement_.reset();
}

std::vector<ReleaseNotesFeedEntry> ReleaseNotesXMLFeedParser::parse(std::string_view body) {
    ReleaseNotesXMLFeedParser handler;
    (void)parseXml(body, handler, XmlLimits{}, XmlNamespaces::ignore);
    return handler.entries_;
}

}  // namespace tandrel
