#include "model/SparkleAppcast.h"

#include <array>
#include <utility>

#include "base/Dates.h"
#include "base/Text.h"

namespace tandrel {

std::optional<std::string> sparkleAttribute(const std::vector<XmlAttribute>& attributes, std::string_view bare) {
    if (auto value = attributeValue(attributes, "sparkle:" + std::string(bare))) return value;
    return attributeValue(attributes, bare);
}

namespace {

bool isDeltaEnclosure(const std::vector<XmlAttribute>& attributes) {
    if (attributeValue(attributes, "sparkle:delta") == "true") return true;
    if (attributeValue(attributes, "delta") == "true") return true;
    for (std::string_view name : {"sparkle:deltaFromVersion", "deltaFromVersion", "sparkle:deltaFrom", "deltaFrom"})
        if (findAttribute(attributes, name) != nullptr) return true;
    return false;
}

bool isAcceptedExtension(std::string_view lowered) {
    static constexpr std::array<std::string_view, 6> kExtensions = {"zip", "dmg", "pkg", "tbz", "tar", "gz"};
    for (std::string_view extension : kExtensions)
        if (lowered == extension) return true;
    return false;
}

std::optional<std::string> nonEmpty(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

std::optional<SparkleAppcastItem> SparkleAppcastItemBuilder::build() {
    if (version.empty() && shortVersionString && !shortVersionString->empty()) version = *shortVersionString;
    if (version.empty()) return std::nullopt;
    SparkleAppcastItem item;
    item.title = title;
    item.version = version;
    item.shortVersionString = shortVersionString;
    item.releaseNotes = description;
    item.releaseNotesURL = releaseNotesURL;
    item.downloadURL = downloadURL;
    item.isDelta = isDelta;
    item.enclosures = enclosures;
    item.minimumOSVersion = minimumOSVersion;
    item.minimumAutoupdateVersion = minimumAutoupdateVersion;
    item.isPreRelease = channel.has_value() && toLower(*channel) == "beta";
    item.channel = channel;
    item.publishedDate = publishedDate;
    item.fileLength = fileLength;
    item.dsaSignature = dsaSignature;
    item.edSignature = edSignature;
    return item;
}

void SparkleAppcastParser::readEnclosure(const std::vector<XmlAttribute>& attributes,
                                         SparkleAppcastItemBuilder& builder) {
    if (attributes.empty()) return;
    const auto urlText = attributeValue(attributes, "url");
    if (!urlText) return;
    auto url = Url::parse(*urlText);
    if (!url) return;

    const bool delta = isDeltaEnclosure(attributes);
    // Only the last extension counts: "App.tar.gz" is "gz", a Sparkle ".delta" file is refused.
    if (!isAcceptedExtension(toLower(url->pathExtension()))) return;

    // The item's download is its first full enclosure, or its first delta when it has no other.
    if (!builder.downloadURL) {
        builder.downloadURL = *url;
        builder.isDelta = delta;
    } else if (!delta && builder.isDelta) {
        builder.downloadURL = *url;
        builder.isDelta = false;
    }

    SparkleEnclosure enclosure{std::move(*url)};
    enclosure.isDelta = delta;
    enclosure.os = sparkleAttribute(attributes, "os");
    enclosure.arch = sparkleAttribute(attributes, "arch");
    enclosure.version = sparkleAttribute(attributes, "version");
    enclosure.shortVersionString = sparkleAttribute(attributes, "shortVersionString");
    if (const auto length = attributeValue(attributes, "length")) enclosure.fileLength = parseInt64(*length);
    enclosure.dsaSignature = sparkleAttribute(attributes, "dsaSignature");
    enclosure.edSignature = sparkleAttribute(attributes, "edSignature");

    if (builder.version.empty() && enclosure.version) builder.version = *enclosure.version;
    if (!builder.shortVersionString && enclosure.shortVersionString)
        builder.shortVersionString = enclosure.shortVersionString;
    if (enclosure.fileLength) builder.fileLength = enclosure.fileLength;
    if (enclosure.dsaSignature) builder.dsaSignature = enclosure.dsaSignature;
    if (enclosure.edSignature) builder.edSignature = enclosure.edSignature;

    builder.enclosures.push_back(std::move(enclosure));
}

void SparkleAppcastParser::startElement(std::string_view localName, std::string_view /*namespaceURI*/,
                                        std::string_view /*qualifiedName*/,
                                        const std::vector<XmlAttribute>& attributes) {
    currentElement = std::string(localName);
    currentText.clear();
    if (localName == "item") {
        currentItem.emplace();  // an item still open is dropped unfinished
    } else if (localName == "enclosure" && currentItem) {
        readEnclosure(attributes, *currentItem);
    }
}

void SparkleAppcastParser::characters(std::string_view text) { currentText.append(text); }

void SparkleAppcastParser::cdata(std::string_view text) { currentText.append(text); }

void SparkleAppcastParser::endElement(std::string_view localName, std::string_view namespaceURI,
                                      std::string_view qualifiedName) {
    currentText = trimWhitespace(currentText);
    const std::string& text = currentText;

    if (localName == "item" && currentItem) {
        auto item = currentItem->build();
        // An item without any version text is left out; its builder is closed at once, so the
        // elements that follow are read at channel level again.
        if (item) appcastItems.push_back(std::move(*item));
        currentItem.reset();
        currentElement.reset();
        return;
    }

    const std::string_view name = qualifiedName.empty() ? localName : qualifiedName;
    if (!currentItem) {
        if (name == "title") appcastTitle = nonEmpty(text);
        else if (name == "description") appcastDescription = nonEmpty(text);
        else if (name == "language") appcastLanguage = nonEmpty(text);
        else if (name == "link") appcastLink = Url::parse(text);
        currentElement.reset();
        return;
    }

    SparkleAppcastItemBuilder& item = *currentItem;
    if (namespaceURI == kSparkleXMLNamespaceURI) {
        if (localName == "version") {
            if (!text.empty()) item.version = text;
        } else if (localName == "shortVersionString") {
            item.shortVersionString = nonEmpty(text);
        } else if (localName == "releaseNotesLink") {
            item.releaseNotesURL = Url::parse(text);
        } else if (localName == "minimumSystemVersion") {
            item.minimumOSVersion = text;
        } else if (localName == "minimumAutoupdateVersion") {
            item.minimumAutoupdateVersion = nonEmpty(text);
        } else if (localName == "channel") {
            item.channel = nonEmpty(text);
        }
    } else {
        if (name == "title") {
            item.title = nonEmpty(text);
        } else if (name == "description") {
            item.description = nonEmpty(text);
        } else if (name == "pubDate") {
            item.publishedDate = parseAppcastDate(text);
        } else if (name == "sparkle:version") {
            if (!text.empty()) item.version = text;
        } else if (name == "sparkle:shortVersionString") {
            item.shortVersionString = nonEmpty(text);
        } else if (name == "sparkle:releaseNotesLink") {
            item.releaseNotesURL = Url::parse(text);
        } else if (name == "sparkle:minimumSystemVersion") {
            item.minimumOSVersion = text;
        } else if (name == "sparkle:minimumAutoupdateVersion") {
            item.minimumAutoupdateVersion = nonEmpty(text);
        } else if (name == "sparkle:channel") {
            item.channel = nonEmpty(text);
        }
    }
    currentElement.reset();
}

SparkleAppcast SparkleAppcastParser::appcast() const {
    return SparkleAppcast{
        .title = appcastTitle,
        .description = appcastDescription,
        .language = appcastLanguage,
        .link = appcastLink,
        .items = appcastItems,
    };
}

std::optional<double> parseAppcastDate(std::string_view text) {
    static constexpr std::array<std::string_view, 5> kPatterns = {
        "EEE, dd MMM yyyy HH:mm:ss Z", "EEE, dd MMM yyyy HH:mm:ss zzz", "yyyy-MM-dd'T'HH:mm:ssZ",
        "yyyy-MM-dd HH:mm:ss",         "yyyy-MM-dd",
    };
    for (std::string_view pattern : kPatterns)
        if (auto date = parseDateWithPattern(text, pattern)) return date;
    return std::nullopt;
}

std::expected<SparkleAppcast, XmlError> parseSparkleAppcast(std::string_view feed, XmlLimits limits) {
    SparkleAppcastParser parser;
    if (auto parsed = parseXml(feed, parser, limits); !parsed) return std::unexpected(std::move(parsed.error()));
    return parser.appcast();
}

}  // namespace tandrel
