#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Url.h"
#include "base/Xml.h"

namespace tandrel {

// Records of a read Sparkle appcast (the RSS feed a publisher announces versions in) and the
// event handler that fills them. Plain values: nothing here is stored or sent.

// The two namespaces of Sparkle's extension elements and attributes, compared exactly. Feeds
// usually bind them to the prefix "sparkle", but any prefix reads the same: elements and attributes
// are matched by namespace URI and local name, never by the prefix as written.
inline constexpr std::string_view kSparkleXMLNamespaceURI = "http://www.andymatuschak.org/xml-namespaces/sparkle";
inline constexpr std::string_view kSparkleAlternativeXMLNamespaceURI =
    "https://sparkle-project.org/xml-namespaces/sparkle";
inline constexpr std::string_view kXMLNamespaceURI = "http://www.w3.org/XML/1998/namespace";

bool isSparkleNamespace(std::string_view namespaceURI);

// An appcast attribute in a Sparkle namespace first ("sparkle:version"), then without a namespace
// ("version"); nullptr when neither is there.
const XmlAttribute* findSparkleAttribute(const std::vector<XmlAttribute>& attributes, std::string_view localName);
std::optional<std::string> sparkleAttribute(const std::vector<XmlAttribute>& attributes, std::string_view localName);

// What the reader of a feed needs to know about where it is read.
struct SparkleFeedContext {
    // The address the feed was read from (after redirects): relative enclosure, release-notes and
    // link addresses are resolved against it (RFC 3986). Without it they are dropped.
    std::optional<Url> feedURL = std::nullopt;
    // The program's language as a BCP 47 tag ("en", "pt-BR") for choosing among release-notes links
    // marked with xml:lang; none: the process's locale.
    std::optional<std::string> language = std::nullopt;
};

// The language release-notes links are chosen for: the context's, else the process's locale;
// lower-cased with "-" between subtags.
std::string feedLanguage(const SparkleFeedContext& context);

// An address from a feed: absolute, or relative to the feed's address.
std::optional<Url> resolveFeedAddress(std::string_view text, const SparkleFeedContext& context);
// The same, kept only when it is an http or https address (release notes, homepage, links).
std::optional<Url> resolveFeedWebAddress(std::string_view text, const SparkleFeedContext& context);
// The log category of the shared appcast parser.
inline constexpr std::string_view kSparkleAppcastLogCategory = "SparkleAppcast";

// An enclosure's download address: an http or https address as resolveFeedWebAddress reads it. An
// address in any other scheme (file:, ftp:, smb:, ...) never becomes a download: it is dropped
// with a warning in the category given.
std::optional<Url> resolveEnclosureAddress(std::string_view text, const SparkleFeedContext& context,
                                           std::string_view logCategory);

// The delta rule: "delta" is "true", or a deltaFrom / deltaFromVersion attribute is present (any
// text), or the enclosure sits inside a Sparkle "deltas" element.
bool isDeltaEnclosure(const std::vector<XmlAttribute>& attributes, bool insideDeltas);

struct SparkleEnclosure;

// The attributes an enclosure is read from, found in one pass over its list rather than one search
// per name. For each name it holds the first attribute in a Sparkle namespace and the first without
// a namespace.
class SparkleEnclosureAttributes {
public:
    enum Name : std::size_t {
        url,
        length,
        os,
        arch,
        version,
        shortVersionString,
        dsaSignature,
        edSignature,
        delta,
        deltaFrom,
        deltaFromVersion,
    };

    explicit SparkleEnclosureAttributes(const std::vector<XmlAttribute>& attributes);

    // What findSparkleAttribute gives for the name: in a Sparkle namespace first, then without one.
    const XmlAttribute* find(Name name) const { return sparkle_[name] != nullptr ? sparkle_[name] : bare_[name]; }
    // The attribute of that name without a namespace ("url", never "sparkle:url").
    const XmlAttribute* bare(Name name) const { return bare_[name]; }
    std::optional<std::string> value(Name name) const;
    // isDeltaEnclosure's rule.
    bool isDelta(bool insideDeltas) const;
    // An enclosure at this address with its delta flag, system, architecture, versions, length and
    // signatures. The length is read as find() reads, or only without a namespace when `bareLength`.
    SparkleEnclosure enclosure(Url address, bool insideDeltas, bool bareLength) const;

private:
    static constexpr std::size_t kNames = 11;
    std::array<const XmlAttribute*, kNames> sparkle_{};
    std::array<const XmlAttribute*, kNames> bare_{};
};

// Picks among an item's release-notes links: the one in the program's language, else the one
// without xml:lang, else the first.
class SparkleReleaseNotesLinkChoice {
public:
    explicit SparkleReleaseNotesLinkChoice(std::string language = {}) : language_(std::move(language)) {}
    void offer(std::optional<Url> url, const std::optional<std::string>& linkLanguage);
    const std::optional<Url>& chosen() const { return url_; }
    // The chosen link, moved out; the choice starts over with nothing offered.
    std::optional<Url> take() {
        std::optional<Url> taken = std::exchange(url_, std::nullopt);
        rank_ = kNothingOffered;
        return taken;
    }

private:
    std::string language_;
    static constexpr int kNothingOffered = 99;
    std::optional<Url> url_;
    int rank_ = kNothingOffered;
};

// Where the reader is in the document: the depth of the open item, of a Sparkle "deltas" element
// inside it, and the language of the release-notes link being read. Both appcast readers keep one.
struct SparkleAppcastScope {
    std::size_t depth = 0;         // elements open, the current one included
    std::size_t itemDepth = 0;     // depth of the open item; 0 when none
    std::size_t deltasDepth = 0;   // depth of the open "deltas" element; 0 when none
    std::optional<std::string> notesLinkLanguage;

    // Call at every start and end, before the element is handled.
    void enter(std::string_view localName, std::string_view namespaceURI, const std::vector<XmlAttribute>& attributes);
    // True for elements that are children of the item itself (not nested deeper).
    bool isItemChild() const { return itemDepth != 0 && depth == itemDepth + 1; }
    bool insideDeltas() const { return deltasDepth != 0 && depth > deltasDepth; }
    // Call at every end, after the element is handled.
    void leave();
};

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
    SparkleReleaseNotesLinkChoice releaseNotesLinks;

    // The item, or none when it has no version text at all. A missing version is taken from the
    // short version string (in the builder as well). The builder's other fields move into the item.
    std::optional<SparkleAppcastItem> build();
    // Whether build() gives an item.
    bool hasVersion() const;
    // What build() does, into an item the caller holds (a reader's list); hasVersion() must be true.
    void buildInto(SparkleAppcastItem& item);
};

// Reads one feed from the events of the XML reader; one parser per feed, not reused.
class SparkleAppcastParser final : public XmlEventHandler {
public:
    explicit SparkleAppcastParser(SparkleFeedContext context = {});

    std::optional<std::string> appcastTitle;
    std::optional<std::string> appcastDescription;
    std::optional<std::string> appcastLanguage;
    std::optional<Url> appcastLink;
    std::vector<SparkleAppcastItem> appcastItems;
    std::optional<SparkleAppcastItemBuilder> currentItem;
    std::optional<std::string> currentElement;
    std::string currentText;
    SparkleFeedContext context;
    SparkleAppcastScope scope;

    void startElement(std::string_view localName, std::string_view namespaceURI, std::string_view qualifiedName,
                      const std::vector<XmlAttribute>& attributes) override;
    void endElement(std::string_view localName, std::string_view namespaceURI,
                    std::string_view qualifiedName) override;
    // The reader appends all character data and CDATA (release notes are usually written as CDATA)
    // straight to currentText.
    std::string* textBuffer() override { return &currentText; }

    // Reads one enclosure into the builder; enclosures without a usable URL or with a file type
    // that is not an archive, disk image or package are ignored. A delta never becomes the download.
    static void readEnclosure(const std::vector<XmlAttribute>& attributes, SparkleAppcastItemBuilder& builder,
                              const SparkleFeedContext& context = {}, bool insideDeltas = false);

    // The appcast from the fields read so far (moved out of a parser that is done).
    SparkleAppcast appcast() const&;
    SparkleAppcast appcast() &&;
};

// Publication dates in the five forms feeds use, parsed strictly (en_US_POSIX, the system time
// zone for the forms without a zone). Seconds since 1970; none when no form reads the text.
// The RFC 822 forms with a numeric zone or GMT are read by parseRFC822Date first.
std::optional<double> parseAppcastDate(std::string_view text);
// The exact reading of "EEE, dd MMM yyyy HH:mm:ss Z" with a numeric zone ("+0200") or "GMT" / "UTC",
// giving what the general reading gives; none when the text is in any other shape (the general
// reading then decides).
std::optional<double> parseRFC822Date(std::string_view text);

// Parses feed bytes into an appcast; the reader's error when the XML is malformed.
std::expected<SparkleAppcast, XmlError> parseSparkleAppcast(std::string_view feed, XmlLimits limits = {},
                                                            const SparkleFeedContext& context = {});

}  // namespace tandrel
