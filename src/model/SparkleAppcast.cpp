/*
 * Turns the XML events of a Sparkle feed into a list of published versions, with helpers that
 * resolve addresses, classify enclosures and read dates. parseSparkleAppcast drives a
 * SparkleAppcastParser: start events move the scope's depth counters, open an item builder and
 * read enclosures, while end events store the collected text in the channel or the open builder.
 * When an item closes, its builder moves its fields into the list. Scope, builder and text buffer
 * are shared between the events, so each handler updates them in a fixed order. Dates go through a
 * strict fixed-width reader first and through pattern parsing only when that one declines.
 */
#include "model/SparkleAppcast.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/Dates.h"
#include "base/Log.h"
#include "base/Text.h"

#include <unicode/locid.h>

namespace tandrel {

bool isSparkleNamespace(std::string_view namespaceURI) {
    return namespaceURI == kSparkleXMLNamespaceURI || namespaceURI == kSparkleAlternativeXMLNamespaceURI;
}

// The scan goes on after a match without a namespace, because a later one in a Sparkle namespace
// still wins: with version="1" before sparkle:version="2" the result is the second. The pointer
// refers into the caller's vector and is valid only as long as that vector is unchanged.
const XmlAttribute* findSparkleAttribute(const std::vector<XmlAttribute>& attributes, std::string_view localName) {
    const XmlAttribute* bare = nullptr;
    for (const XmlAttribute& attribute : attributes) {
        if (attribute.localName != localName) continue;
        if (isSparkleNamespace(attribute.namespaceURI)) return &attribute;
        if (attribute.namespaceURI.empty() && bare == nullptr) bare = &attribute;
    }
    return bare;
}

std::optional<std::string> sparkleAttribute(const std::vector<XmlAttribute>& attributes, std::string_view localName) {
    if (const XmlAttribute* found = findSparkleAttribute(attributes, localName)) return found->value;
    return std::nullopt;
}

std::optional<Url> resolveFeedAddress(std::string_view text, const SparkleFeedContext& context) {
    // An empty reference resolves to the base address itself under RFC 3986, so without this check
    // an empty element would yield the feed's own address.
    if (text.empty()) return std::nullopt;
    if (auto absolute = Url::parse(text)) return absolute;
    if (!context.feedURL) return std::nullopt;
    return context.feedURL->resolve(text);
}

namespace {

// A scheme that parsed is ASCII, so an ASCII comparison without regard to case is exact (and needs
// neither a copy nor the Unicode case mapping: feeds name hundreds of addresses).
bool isWebScheme(const Url& url) {
    const std::string scheme = url.scheme();
    return equalIgnoringASCIICase(scheme, "http") || equalIgnoringASCIICase(scheme, "https");
}

}  // namespace

// Resolves first and checks the scheme afterwards, so a relative address is judged by the scheme
// it takes from the feed's address. Other schemes are dropped without a log entry, unlike in
// resolveEnclosureAddress.
std::optional<Url> resolveFeedWebAddress(std::string_view text, const SparkleFeedContext& context) {
    auto url = resolveFeedAddress(text, context);
    if (!url || !isWebScheme(*url)) return std::nullopt;
    return url;
}

std::optional<Url> resolveEnclosureAddress(std::string_view text, const SparkleFeedContext& context,
                                           std::string_view logCategory) {
    auto url = resolveFeedAddress(text, context);
    // Text that resolves to no address leaves here as none without a warning; only an address that
    // was read but has another scheme is logged. The log entry names the scheme and not the
    // address.
    if (!url || isWebScheme(*url)) return url;
    const std::string scheme = toLower(url->scheme());
    writeLog("Dropped an appcast enclosure whose address is not http or https (scheme \"" + scheme + "\")",
             UpdateLogLevel::warning, logCategory);
    return std::nullopt;
}

bool isDeltaEnclosure(const std::vector<XmlAttribute>& attributes, bool insideDeltas) {
    return SparkleEnclosureAttributes(attributes).isDelta(insideDeltas);
}

namespace {

// The names of SparkleEnclosureAttributes::Name, in its order. No two have the same length, so an
// attribute's length picks the one name it can be.
constexpr std::array<std::string_view, 11> kEnclosureAttributeNames = {
    "url",          "length",      "os",    "arch",      "version",          "shortVersionString",
    "dsaSignature", "edSignature", "delta", "deltaFrom", "deltaFromVersion",
};
// One past the last index, used in the length table to mark lengths that no name has.
constexpr std::size_t kNoName = kEnclosureAttributeNames.size();

// Maps a length to an index in the names table, for example 3 to "url" and 18 to
// "shortVersionString", the longest name, which is why there are 19 slots. A new name needs the
// same position in the enum and in the names table, a larger kNames, a length of its own, and more
// slots here if it is longer than 18.
constexpr auto kEnclosureAttributeByLength = [] {
    std::array<std::size_t, 19> byLength{};
    byLength.fill(kNoName);
    for (std::size_t name = 0; name < kEnclosureAttributeNames.size(); ++name) {
        const std::size_t length = kEnclosureAttributeNames[name].size();
        // A second name of one length would not compile (a throw is not a constant expression).
        if (length >= byLength.size() || byLength[length] != kNoName) throw "enclosure attribute lengths must differ";
        byLength[length] = name;
    }
    return byLength;
}();

}  // namespace

// Keeps pointers to the caller's attributes, not copies, so the vector must outlive this object
// and stay unmodified. The first attribute of a name wins within each of the two groups, and one
// in any other namespace is ignored.
SparkleEnclosureAttributes::SparkleEnclosureAttributes(const std::vector<XmlAttribute>& attributes) {
    static_assert(kEnclosureAttributeNames.size() == kNames);
    for (const XmlAttribute& attribute : attributes) {
        const std::string_view localName = attribute.localName;
        // Must come before the table lookup, since a longer name would index past its end.
        if (localName.size() >= kEnclosureAttributeByLength.size()) continue;
        const std::size_t name = kEnclosureAttributeByLength[localName.size()];
        // Equal length only nominates a candidate; the full comparison decides. A "type" attribute
        // has four characters like "arch" and is rejected here.
        if (name == kNoName || localName != kEnclosureAttributeNames[name]) continue;
        if (attribute.namespaceURI.empty()) {
            if (bare_[name] == nullptr) bare_[name] = &attribute;
        } else if (sparkle_[name] == nullptr && isSparkleNamespace(attribute.namespaceURI)) {
            sparkle_[name] = &attribute;
        }
    }
}

// An attribute that is present but empty gives an empty string, not none, so callers can tell the
// two apart.
std::optional<std::string> SparkleEnclosureAttributes::value(Name name) const {
    if (const XmlAttribute* found = find(name)) return found->value;
    return std::nullopt;
}

bool SparkleEnclosureAttributes::isDelta(bool insideDeltas) const {
    if (insideDeltas) return true;
    // Only the exact text "true" marks a delta. Any other value does not settle the question the
    // other way: with delta="false" a deltaFrom attribute still makes it one.
    if (const XmlAttribute* marker = find(delta); marker != nullptr && marker->value == "true") return true;
    return find(deltaFrom) != nullptr || find(deltaFromVersion) != nullptr;
}

// The address is taken over by move, while the texts are copied out of the attributes, so the
// result does not depend on the attribute vector.
SparkleEnclosure SparkleEnclosureAttributes::enclosure(Url address, bool insideDeltas, bool bareLength) const {
    SparkleEnclosure enclosure{std::move(address)};
    enclosure.isDelta = isDelta(insideDeltas);
    enclosure.os = value(os);
    enclosure.arch = value(arch);
    enclosure.version = value(version);
    enclosure.shortVersionString = value(shortVersionString);
    if (const XmlAttribute* lengthText = bareLength ? bare(length) : find(length))
        enclosure.fileLength = parseInt64(lengthText->value);
    enclosure.dsaSignature = value(dsaSignature);
    enclosure.edSignature = value(edSignature);
    return enclosure;
}

namespace {

// BCP 47 tags compare without regard to case, and "_" stands for "-" in locale names.
std::string normalisedLanguageTag(std::string_view tag) {
    // Lower-casing and replacing "_" make "pt_BR" and "pt-BR" both "pt-br", so tags can then be
    // compared with plain equality.
    std::string out = toLower(tag);
    for (char& c : out)
        if (c == '_') c = '-';
    return out;
}

// Expects a tag from normalisedLanguageTag, since only "-" is searched for: "pt-br" gives "pt". A
// tag without "-" gives npos, which substr clamps to the whole tag. The view points into the
// caller's string.
std::string_view primaryLanguage(std::string_view tag) { return tag.substr(0, tag.find('-')); }

// Asks ICU for the default locale's tag and falls back to English when the conversion fails, so
// there is a language to choose by in either case.
std::string processLanguage() {
    UErrorCode status = U_ZERO_ERROR;
    const std::string tag = icu::Locale::getDefault().toLanguageTag<std::string>(status);
    return U_FAILURE(status) ? std::string("en") : tag;
}

}  // namespace

// Ranks each link as it arrives and keeps only the best so far. For the language "pt-br", links
// marked "en", unmarked and "pt" rank 3, 2 and 1, so each replaces the one before and "pt" stays.
// A link without a usable address is passed over and cannot displace another. language_ must
// already be normalised, because only the link's tag is normalised here.
void SparkleReleaseNotesLinkChoice::offer(std::optional<Url> url, const std::optional<std::string>& linkLanguage) {
    if (!url) return;
    // 0: the program's language exactly, 1: its primary language, 2: no xml:lang, 3: another language.
    int rank = 3;
    if (!linkLanguage || linkLanguage->empty()) {
        rank = 2;
    } else if (!language_.empty()) {
        const std::string tag = normalisedLanguageTag(*linkLanguage);
        if (tag == language_) rank = 0;
        else if (primaryLanguage(tag) == primaryLanguage(language_)) rank = 1;
    }
    // The strict comparison keeps the first of equally ranked links. The starting rank of 99 lets
    // even a link in another language be taken when nothing better was offered.
    if (rank < rank_) {
        url_ = std::move(url);
        rank_ = rank;
    }
}

// Counts the new element first, so the depths recorded here are those of the element itself. In
// rss, channel, item, deltas, enclosure the depths run from 1 to 5: itemDepth becomes 3,
// deltasDepth 4, and the enclosure at 5 is inside the deltas. Only the outermost "deltas" of an
// item is recorded, so a nested one cannot end the region early.
void SparkleAppcastScope::enter(std::string_view localName, std::string_view namespaceURI,
                                const std::vector<XmlAttribute>& attributes) {
    ++depth;
    if (localName == "item") {
        itemDepth = depth;
        deltasDepth = 0;
    } else if (itemDepth != 0 && deltasDepth == 0 && localName == "deltas" && isSparkleNamespace(namespaceURI)) {
        deltasDepth = depth;
    } else if (localName == "releaseNotesLink" && isSparkleNamespace(namespaceURI)) {
        // End events carry no attributes, so the language is remembered from the start event. It
        // is overwritten at every release-notes link, also with none, so that one link's language
        // does not carry over to the next.
        const XmlAttribute* lang = findAttribute(attributes, kXMLNamespaceURI, "lang");
        notesLinkLanguage = lang ? std::optional<std::string>(lang->value) : std::nullopt;
    }
}

// Compares before decrementing, because the recorded depths belong to the element now closing.
// notesLinkLanguage is left alone: endElement calls this before it uses that value.
void SparkleAppcastScope::leave() {
    if (depth == deltasDepth) deltasDepth = 0;
    if (depth == itemDepth) itemDepth = 0;
    // The depth is unsigned, so an end without a start would wrap it to a huge number without this
    // check.
    if (depth > 0) --depth;
}

namespace {

// Compares exactly, so the caller must pass the extension in lower case, as readEnclosure does.
bool isAcceptedExtension(std::string_view lowered) {
    static constexpr std::array<std::string_view, 6> kExtensions = {"zip", "dmg", "pkg", "tbz", "tar", "gz"};
    for (std::string_view extension : kExtensions)
        if (lowered == extension) return true;
    return false;
}

// Lets an element that is present but empty count as absent.
std::optional<std::string> nonEmpty(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

bool SparkleAppcastItemBuilder::hasVersion() const {
    return !version.empty() || (shortVersionString && !shortVersionString->empty());
}

std::optional<SparkleAppcastItem> SparkleAppcastItemBuilder::build() {
    if (!hasVersion()) return std::nullopt;
    std::optional<SparkleAppcastItem> item(std::in_place);
    buildInto(*item);
    return item;
}

// Precondition: hasVersion() is true, otherwise the item would get an empty version. The channel,
// release notes and other moved fields must not be read from the builder afterwards.
void SparkleAppcastItemBuilder::buildInto(SparkleAppcastItem& item) {
    // Copied rather than moved, since the short version string still goes into the item on its
    // own. An item with only the short version "2.1" ends up with "2.1" in both fields.
    if (version.empty() && shortVersionString) version = *shortVersionString;
    // The builder is finished with here: its fields move into the item.
    item.title = std::move(title);
    item.version = version;
    item.shortVersionString = std::move(shortVersionString);
    item.releaseNotes = std::move(description);
    // A link picked by language takes precedence; the builder's own releaseNotesURL is used only
    // when no link with a usable address was offered.
    item.releaseNotesURL = releaseNotesLinks.chosen() ? releaseNotesLinks.take() : std::move(releaseNotesURL);
    item.downloadURL = std::move(downloadURL);
    item.isDelta = isDelta;
    item.enclosures = std::move(enclosures);
    item.minimumOSVersion = std::move(minimumOSVersion);
    item.minimumAutoupdateVersion = std::move(minimumAutoupdateVersion);
    // Must stay ahead of the next statement, which moves the channel's text away. Any spelling of
    // "beta" in upper or lower case counts, while "beta2" does not.
    item.isPreRelease = channel.has_value() && toLower(*channel) == "beta";
    item.channel = std::move(channel);
    item.publishedDate = publishedDate;
    item.fileLength = fileLength;
    item.dsaSignature = std::move(dsaSignature);
    item.edSignature = std::move(edSignature);
}

// Applies the checks from cheapest to most specific and touches the builder only after all of them
// pass, so a refused enclosure leaves no version, length or signature behind.
void SparkleAppcastParser::readEnclosure(const std::vector<XmlAttribute>& attributes,
                                         SparkleAppcastItemBuilder& builder, const SparkleFeedContext& context,
                                         bool insideDeltas) {
    if (attributes.empty()) return;
    using enum SparkleEnclosureAttributes::Name;
    const SparkleEnclosureAttributes found(attributes);
    // Only a "url" without a namespace is accepted, so find(), which prefers a Sparkle one, would
    // be wrong here.
    const XmlAttribute* urlText = found.bare(url);
    if (urlText == nullptr) return;
    auto address = resolveEnclosureAddress(urlText->value, context, kSparkleAppcastLogCategory);
    if (!address) return;

    const bool isDelta = found.isDelta(insideDeltas);
    // Only the last extension counts: "App.tar.gz" is "gz", a Sparkle ".delta" file is refused.
    if (!isAcceptedExtension(address->lowercasePathExtension())) return;

    // The item's download is its first full enclosure; a delta only patches one older version and
    // is never the download.
    if (!builder.downloadURL && !isDelta) {
        // A copy, because the same address is moved into the enclosure record just below.
        builder.downloadURL = *address;
        builder.isDelta = false;
    }

    SparkleEnclosure enclosure = found.enclosure(std::move(*address), insideDeltas, true);

    // The enclosure only fills gaps. A non-empty Sparkle version element assigns unconditionally
    // in endElement, so it wins whether it comes before or after the enclosure. Deltas take part
    // in this too.
    if (builder.version.empty() && enclosure.version) builder.version = *enclosure.version;
    if (!builder.shortVersionString && enclosure.shortVersionString)
        builder.shortVersionString = enclosure.shortVersionString;
    // A delta's length and signatures are those of the patch, never of the full download.
    if (!isDelta) {
        if (enclosure.fileLength) builder.fileLength = enclosure.fileLength;
        if (enclosure.dsaSignature) builder.dsaSignature = enclosure.dsaSignature;
        if (enclosure.edSignature) builder.edSignature = enclosure.edSignature;
    }

    // The list keeps full and delta enclosures alike, in feed order, told apart by their isDelta
    // flag.
    builder.enclosures.push_back(std::move(enclosure));
}

std::string feedLanguage(const SparkleFeedContext& context) {
    return normalisedLanguageTag(context.language ? *context.language : processLanguage());
}

SparkleAppcastParser::SparkleAppcastParser(SparkleFeedContext feedContext) : context(std::move(feedContext)) {
    // From here on the language is always set and normalised, which startElement relies on when it
    // dereferences it for each item. The locale is thus looked up at most once per parser.
    context.language = feedLanguage(context);
}

void SparkleAppcastParser::startElement(std::string_view localName, std::string_view namespaceURI,
                                        std::string_view /*qualifiedName*/,
                                        const std::vector<XmlAttribute>& attributes) {
    // Has to run before the enclosure is read below, because insideDeltas() compares against the
    // depth of the current element.
    scope.enter(localName, namespaceURI, attributes);
    if (!currentElement) currentElement.emplace();
    currentElement->assign(localName);
    // Drops what was collected before this tag, such as the line breaks and indentation between
    // elements.
    currentText.clear();
    if (localName == "item") {
        currentItem.emplace();  // an item still open is dropped unfinished
        currentItem->releaseNotesLinks = SparkleReleaseNotesLinkChoice(*context.language);
    } else if (localName == "enclosure" && currentItem) {
        // An enclosure is complete in its attributes, so it is read at the start event. Any depth
        // inside the item is accepted, which is what lets those within "deltas" through.
        readEnclosure(attributes, *currentItem, context, scope.insideDeltas());
    }
}

void SparkleAppcastParser::endElement(std::string_view localName, std::string_view namespaceURI,
                                      std::string_view qualifiedName) {
    // Trims the shared buffer itself; the reference below then sees the trimmed text, and it stays
    // valid because nothing refills the buffer during this call.
    trimWhitespaceInPlace(currentText);
    const std::string& text = currentText;
    // Taken before leave(), which lowers the depth and would make the answer wrong. With the item
    // at depth 3, a version at 4 is its child and one at 5 is not.
    const bool itemChild = scope.isItemChild();
    scope.leave();
    currentElement.reset();

    if (localName == "item" && currentItem) {
        // An item without any version text is left out; its builder is closed at once, so the
        // elements that follow are read at channel level again. An item is built in its place in
        // the list (moving one costs about as much as reading several of its elements).
        if (currentItem->hasVersion()) currentItem->buildInto(appcastItems.emplace_back());
        currentItem.reset();
        return;
    }

    // Uses the name as written, prefix included, so that at channel level "atom:link" is not
    // mistaken for the plain "link".
    const std::string_view name = qualifiedName.empty() ? localName : qualifiedName;
    if (!currentItem) {
        if (name == "title") appcastTitle = nonEmpty(text);
        else if (name == "description") appcastDescription = nonEmpty(text);
        else if (name == "language") appcastLanguage = nonEmpty(text);
        else if (name == "link") appcastLink = resolveFeedWebAddress(text, context);
        return;
    }
    // Only the item's own children describe it: a version inside an informational-update or any
    // other nested element is not the item's version.
    if (!itemChild) return;

    SparkleAppcastItemBuilder& item = *currentItem;
    // The namespace separates elements that share a local name: a title in some other namespace
    // matches neither branch and cannot replace the item's own. Unlike attributes, a version
    // element without a namespace is not accepted.
    if (isSparkleNamespace(namespaceURI)) {
        if (localName == "version") {
            // An empty element keeps the version an enclosure may already have supplied.
            if (!text.empty()) item.version = text;
        } else if (localName == "shortVersionString") {
            item.shortVersionString = nonEmpty(text);
        } else if (localName == "releaseNotesLink") {
            // Offered rather than assigned, since an item can carry one link per language; the
            // choice falls when the item is built.
            item.releaseNotesLinks.offer(resolveFeedWebAddress(text, context), scope.notesLinkLanguage);
        } else if (localName == "minimumSystemVersion") {
            item.minimumOSVersion = text;
        } else if (localName == "minimumAutoupdateVersion") {
            item.minimumAutoupdateVersion = nonEmpty(text);
        } else if (localName == "channel") {
            item.channel = nonEmpty(text);
        }
    } else if (namespaceURI.empty()) {
        if (localName == "title") {
            item.title = nonEmpty(text);
        } else if (localName == "description") {
            item.description = nonEmpty(text);
        } else if (localName == "pubDate") {
            item.publishedDate = parseAppcastDate(text);
        }
    }
}

// Copies the fields, so the parser keeps its state and can go on reading.
SparkleAppcast SparkleAppcastParser::appcast() const& {
    return SparkleAppcast{
        .title = appcastTitle,
        .description = appcastDescription,
        .language = appcastLanguage,
        .link = appcastLink,
        .items = appcastItems,
    };
}

// Chosen for an expiring parser; moving the item list avoids copying every item with its texts and
// enclosures.
SparkleAppcast SparkleAppcastParser::appcast() && {
    return SparkleAppcast{
        .title = std::move(appcastTitle),
        .description = std::move(appcastDescription),
        .language = std::move(appcastLanguage),
        .link = std::move(appcastLink),
        .items = std::move(appcastItems),
    };
}

namespace {

// Reads exactly `count` ASCII digits at `at`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    // The caller's range is checked before any character is read, so text that is too short gives
    // none.
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        // Signs and spaces are refused as well, which a general number parser might accept: "+1"
        // is not a two-digit day.
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
    // Counts years from March, so January and February belong to the year before and a leap day
    // falls at the very end of a year.
    year -= month <= 2 ? 1 : 0;
    // Eras are blocks of 400 years, each 146097 days long. Integer division rounds towards zero,
    // so 399 is subtracted for negative years to round down.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    // With March as month 0 the fraction gives the days before each month: April is (153 + 2) / 5
    // = 31, October (1071 + 2) / 5 = 214.
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // For 2024-10-01 the era is 5, the year of the era 24 and the day of the era 8760 + 6 - 0 +
    // 214 = 8980, so 730485 + 8980 - 719468 = 19997. The last number moves the origin from
    // 0000-03-01 to 1970-01-01.
    return era * 146097 + dayOfEra - 719468;
}

// Century years are leap years only when divisible by 400: 2000 is one, 1900 is not.
bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The place of a three-letter name in the table (compared letter by letter, exact case), or none.
template <std::size_t N>
std::optional<std::size_t> threeLetterName(const std::array<std::string_view, N>& names, std::string_view text) {
    // The loop reads three characters without further checks, so shorter text must leave here.
    if (text.size() < 3) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i)
        if (names[i][0] == text[0] && names[i][1] == text[1] && names[i][2] == text[2]) return i;
    return std::nullopt;
}

}  // namespace

std::optional<double> parseRFC822Date(std::string_view text) {
    // "Tue, 01 Oct 2024 10:00:00 +0000": 26 bytes before the zone. Anything this reader is not sure
    // to read exactly as the general reading does (other widths, letter cases, years before the
    // Gregorian calendar) is left to that reading.
    static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static constexpr std::array<int, 12> kMonthDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 29 is the 26 bytes before the zone plus the shortest zone accepted, "GMT" or "UTC". The size
    // test stands first so that the indexing after it stays in range.
    if (text.size() < 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || text[25] != ' ')
        return std::nullopt;
    const auto weekday = threeLetterName(kDays, text.substr(0, 3));
    const auto monthIndex = threeLetterName(kMonths, text.substr(8, 3));
    const auto day = digits(text, 5, 2);
    const auto year = digits(text, 12, 4);
    const auto hour = digits(text, 17, 2);
    const auto minute = digits(text, 20, 2);
    const auto second = digits(text, 23, 2);
    if (!weekday || !monthIndex || !day || !year || !hour || !minute || !second) return std::nullopt;
    const int month = static_cast<int>(*monthIndex) + 1;
    // The month table allows 29 days for February, and the extra test withdraws the 29th in common
    // years. A leap second written as 60 is declined here too.
    if (*year < 1900 || *day < 1 || *day > kMonthDays[month - 1] || (month == 2 && *day == 29 && !isLeapYear(*year)) ||
        *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;

    const std::string_view zone = text.substr(26);
    int offsetSeconds = 0;
    if (zone == "GMT" || zone == "UTC") {
        offsetSeconds = 0;
    } else if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
        const auto hours = digits(zone, 1, 2);
        const auto minutes = digits(zone, 3, 2);
        if (!hours || !minutes || *hours > 14 || *minutes > 59) return std::nullopt;
        // The sign covers hours and minutes together: "-0130" gives -(3600 + 1800) = -5400.
        offsetSeconds = (*hours * 3600 + *minutes * 60) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }

    // The weekday must be one of the names, but the date decides: feeds often carry a weekday that
    // does not fit it, and the general reading goes by the day of the month too.
    const std::int64_t days = daysFromCivil(*year, month, *day);
    // The offset is subtracted, because a zone ahead of UTC reaches a given clock time earlier. 1
    // October 2024, 10:00:00 is 19997 * 86400 + 36000 = 1727776800 at +0000 and 7200 less at
    // +0200.
    return static_cast<double>(days * 86400 + *hour * 3600 + *minute * 60 + *second - offsetSeconds);
}

std::optional<double> parseAppcastDate(std::string_view text) {
    if (auto date = parseRFC822Date(text)) return date;
    static constexpr std::array<std::string_view, 5> kPatterns = {
        "EEE, dd MMM yyyy HH:mm:ss Z", "EEE, dd MMM yyyy HH:mm:ss zzz", "yyyy-MM-dd'T'HH:mm:ssZ",
        "yyyy-MM-dd HH:mm:ss",         "yyyy-MM-dd",
    };
    // The patterns are tried in order and the first that reads the text decides. When none does,
    // the date is none and the item is kept without it.
    for (std::string_view pattern : kPatterns)
        if (auto date = parseDateWithPattern(text, pattern)) return date;
    return std::nullopt;
}

std::expected<SparkleAppcast, XmlError> parseSparkleAppcast(std::string_view feed, XmlLimits limits,
                                                            const SparkleFeedContext& context) {
    SparkleAppcastParser parser(context);
    // On malformed XML the whole result is the error; items read before that point are discarded
    // with the parser.
    if (auto parsed = parseXml(feed, parser, limits); !parsed) return std::unexpected(std::move(parsed.error()));
    // The move selects the overload that hands over the fields; calling appcast() on the named
    // parser directly would copy them.
    return std::move(parser).appcast();
}

}  // namespace tandrel
