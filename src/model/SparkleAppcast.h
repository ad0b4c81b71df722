#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Url.h"
#include "base/Xml.h"

namespace tandrel {

// An appcast attribute under its "sparkle:" prefix first ("sparkle:version"), then bare ("version").
std::optional<std::string> sparkleAttribute(const std::vector<XmlAttribute>& attributes, std::string_view bare);

// Records of a read Sparkle appcast (the RSS feed a publisher announces versions in) and the
// event handler that fills them. Plain values: nothing here is stored or sent.

// The namespace Sparkle feeds bind to the prefix "sparkle"; compared exactly.
inline constexpr std::string_view kSparkleXMLNamespaceURI = "http://www.andymatuschak.org/xml-namespaces/sparkle";

// One accepted "enclosure" of an item.
struct SparkleEnclosure {
    Url url;
    bool isDelta = false;
    std::optional<std::string> os = std::nullopt;
    std::optional<std::string> arch = std::nullopt;
    std::optional<std::string> version = std::nullopt;
    std::optional<std::string> shortVersionString = std::nullopt;
    std::optional<std::int64_t> fileLength = std::nullopt;
    std::optional<std::string> dsaSignature = std::nullopt;
    std::optional<std::string> edSignature = std::nullopt;

    bool operator==(const SparkleEnclosure&) const = default;
};

// One published version.
struct SparkleAppcastItem {
    std::optional<std::string> title;
    std::string version;  // never empty
    std::optional<std::string> shortVersionString;
    // The item's "description". Untrusted publisher text (often HTML): sanitise or show as plain
    // text wherever it is displayed.
    std::optional<std::string> releaseNotes;
    std::optional<Url> releaseNotesURL;
    std::optional<Url> downloadURL;  // the item's main enclosure
    bool isDelta = false;            // whether downloadURL came from a delta enclosure
    std::vector<SparkleEnclosure> enclosures;
    std::optional<std::string> minimumOSVersion;
    std::optional<std::string> minimumAutoupdateVersion;
    bool isPreRelease = false;  // channel, lower-cased, is "beta"
    std::optional<std::string> channel;
    std::optional<double> publishedDate;  // seconds since 1970
    std::optional<std::int64_t> fileLength;
    std::optional<std::string> dsaSignature;
    std::optional<std::string> edSignature;  // base64

    bool operator==(const SparkleAppcastItem&) const = default;
};

struct SparkleAppcast {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> language;
    std::optional<Url> link;
    std::vector<SparkleAppcastItem> items;  // feed order

    bool operator==(const SparkleAppcast&) const = default;
};

// The item being read while its "item" element is open.
struct SparkleAppcastItemBuilder {
    std::optional<std::string> title;
    std::string version;
    std::optional<std::string> shortVersionString;
    std::optional<std::string> description;
    std::optional<Url> releaseNotesURL;
    std::optional<std::string> minimumOSVersion;
    std::optional<std::string> minimumAutoupdateVersion;
    std::optional<Url> downloadURL;
    bool isDelta = false;
    std::optional<std::int64_t> fileLength;
    std::optional<std::string> dsaSignature;
    std::optional<std::string> edSignature;
    std::vector<SparkleEnclosure> enclosures;
    std::optional<double> publishedDate;
    std::optional<std::string> channel;

    // The item, or none when it has no version text at all. A missing version is taken from the
    // short version string (in the builder as well).
    std::optional<SparkleAppcastItem> build();
};

// Reads one feed from the events of the XML reader; one parser per feed, not reused.
class SparkleAppcastParser final : public XmlEventHandler {
public:
    std::optional<std::string> appcastTitle;
    std::optional<std::string> appcastDescription;
    std::optional<std::string> appcastLanguage;
    std::optional<Url> appcastLink;
    std::vector<SparkleAppcastItem> appcastItems;
    std::optional<SparkleAppcastItemBuilder> currentItem;
    std::optional<std::string> currentElement;
    std::string currentText;

    void startElement(std::string_view localName, std::string_view namespaceURI, std::string_view qualifiedName,
                      const std::vector<XmlAttribute>& attributes) override;
    void endElement(std::string_view localName, std::string_view namespaceURI,
                    std::string_view qualifiedName) override;
    void characters(std::string_view text) override;
    // CDATA sections count as character data: release notes are usually written as CDATA.
    void cdata(std::string_view text) override;

    // Reads one enclosure into the builder; enclosures without a usable URL or with a file type
    // that is not an archive, disk image or package are ignored.
    static void readEnclosure(const std::vector<XmlAttribute>& attributes, SparkleAppcastItemBuilder& builder);

    // The appcast from the fields read so far.
    SparkleAppcast appcast() const;
};

// Publication dates in the five forms feeds use, parsed strictly (en_US_POSIX, the system time
// zone for the forms without a zone). Seconds since 1970; none when no form reads the text.
std::optional<double> parseAppcastDate(std::string_view text);

// Parses feed bytes into an appcast; the reader's error when the XML is malformed.
std::expected<SparkleAppcast, XmlError> parseSparkleAppcast(std::string_view feed, XmlLimits limits = {});

}  // namespace tandrel
