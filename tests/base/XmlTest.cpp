/*
 * Checks the event-driven parseXml by handing it documents held in strings and comparing what a
 * handler was told with literal expectations. The recording handlers turn each call into one line
 * of text, so a single vector comparison covers names, values and order together. The events are
 * read after parseXml returns, in the order they were delivered. A result that tests as true means
 * the document was accepted; a refusal carries an XmlError whose kind and, for one case, line and
 * description are examined. The cases run from namespaces, text and CDATA through entities,
 * limits, stopping and exceptions to encodings other than UTF-8.
 */
#include "base/Xml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tandrel {
namespace {

// Records every event as one line of text.
class Recorder : public XmlEventHandler {
public:
    // The line has the form "start local {uri} qualified", then " [local {uri} qualified=value]"
    // per attribute in the order received. Empty braces mean no namespace. Expected strings
    // throughout the tests depend on this exact spacing.
    void startElement(std::string_view local, std::string_view uri, std::string_view qualified,
                      const std::vector<XmlAttribute>& attributes) override {
        std::string line = "start " + std::string(local) + " {" + std::string(uri) + "} " + std::string(qualified);
        for (const auto& a : attributes)
            line += " [" + a.localName + " {" + a.namespaceURI + "} " + a.qualifiedName + "=" + a.value + "]";
        events.push_back(line);
    }
    // The namespace is left out here, so a wrong URI on an end tag would not show up in the
    // recorded events.
    void endElement(std::string_view local, std::string_view, std::string_view qualified) override {
        events.push_back("end " + std::string(local) + " " + std::string(qualified));
    }
    void characters(std::string_view text) override {
        // Drops pieces made up only of spaces, line feeds and tabs, so indentation between tags
        // adds no events. Other pieces are kept whole, including their outer spaces, which is why
        // "text Intro " ends in a blank.
        if (text.find_first_not_of(" \n\t") != std::string_view::npos) events.push_back("text " + std::string(text));
    }
    // Grows across parses, since nothing clears it: a recorder used twice holds the events of both
    // documents. Tests that compare events therefore start with a fresh recorder.
    std::vector<std::string> events;
};

// Listens to CDATA separately.
class CdataRecorder : public Recorder {
public:
    // Only this override tells the two kinds of text apart; Recorder leaves cdata() to the base
    // class.
    void cdata(std::string_view text) override { events.push_back("cdata " + std::string(text)); }
};

TEST(Xml, ReportsLocalNameNamespaceAndQualifiedName) {
    const std::string feed = R"(<?xml version="1.0" encoding="utf-8"?>
<rss xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle" xmlns:atom="http://www.w3.org/2005/Atom">
<channel><atom:link href="https://x.test/feed"/>
<item><sparkle:version>2.1</sparkle:version>
<enclosure url="https://x.test/a.zip" sparkle:edSignature="c2ln" length="12"/></item>
<entry xmlns="http://www.w3.org/2005/Atom">T &amp; C &#x2192; ok</entry>
</channel></rss>)";
    Recorder recorder;
    ASSERT_TRUE(parseXml(feed, recorder));
    // The xmlns declarations must not appear as attributes, so rss has none. The default namespace
    // on entry applies to that element, while unprefixed attributes such as url keep an empty URI.
    const std::vector<std::string> expected = {
        "start rss {} rss",
        "start channel {} channel",
        "start link {http://www.w3.org/2005/Atom} atom:link [href {} href=https://x.test/feed]",
        "end link atom:link",
        "start item {} item",
        "start version {http://www.andymatuschak.org/xml-namespaces/sparkle} sparkle:version",
        "text 2.1",
        "end version sparkle:version",
        "start enclosure {} enclosure [url {} url=https://x.test/a.zip] "
        "[edSignature {http://www.andymatuschak.org/xml-namespaces/sparkle} sparkle:edSignature=c2ln] "
        "[length {} length=12]",
        "end enclosure enclosure",
        "end item item",
        "start entry {http://www.w3.org/2005/Atom} entry",
        "text T & C → ok",  // entities resolved, delivered as one piece
        "end entry entry",
        "end channel channel",
        "end rss rss",
    };
    EXPECT_EQ(recorder.events, expected);

    std::vector<XmlAttribute> attributes = {{"edSignature", "urn:s", "sparkle:edSignature", "sig"}};
    ASSERT_NE(findAttribute(attributes, "sparkle:edSignature"), nullptr);
    ASSERT_NE(findAttribute(attributes, "urn:s", "edSignature"), nullptr);
    // The one-name lookup compares the name as written, prefix included, so the bare local name
    // finds nothing even though an attribute has it.
    EXPECT_EQ(findAttribute(attributes, "edSignature"), nullptr);
}

// The reader keeps its attribute entries between elements; each element still sees exactly its own.
TEST(Xml, AttributesOfConsecutiveElementsNeverMix) {
    // The attribute counts go 3, 0, 1, 4, 2, so a reused list has to shrink and grow. The second
    // position holds b in urn:s, later a with no namespace, then c: a URI left over from an
    // earlier element would show in the braces.
    const std::string feed = R"(<r xmlns:s="urn:s" xmlns:t="urn:t">
<e a="1" s:b="2" c="3"/><e/><e a="4"/><e t:b="5" a="6" c="7" d="8"/><e s:b="9" c="10"/></r>)";
    Recorder recorder;
    ASSERT_TRUE(parseXml(feed, recorder));
    const std::vector<std::string> starts = {
        "start e {} e [a {} a=1] [b {urn:s} s:b=2] [c {} c=3]",
        "start e {} e",
        "start e {} e [a {} a=4]",
        "start e {} e [b {urn:t} t:b=5] [a {} a=6] [c {} c=7] [d {} d=8]",
        "start e {} e [b {urn:s} s:b=9] [c {} c=10]",
    };
    std::vector<std::string> seen;
    // The prefix picks out the e elements and leaves out the root's "start r" and all end events.
    for (const auto& event : recorder.events)
        if (event.starts_with("start e")) seen.push_back(event);
    EXPECT_EQ(seen, starts);
}

TEST(Xml, NamesAsWrittenWithNamespacesIgnored) {
    Recorder recorder;
    // With namespaces ignored, the written name serves as both local and qualified name, the URI
    // stays empty, and the xmlns:a declaration is reported like an ordinary attribute.
    ASSERT_TRUE(parseXml(R"(<rss xmlns:a="urn:a"><content:encoded x:y="1">t</content:encoded></rss>)", recorder, {},
                         XmlNamespaces::ignore));
    EXPECT_EQ(recorder.events,
              (std::vector<std::string>{"start rss {} rss [xmlns:a {} xmlns:a=urn:a]",
                                        "start content:encoded {} content:encoded [x:y {} x:y=1]", "text t",
                                        "end content:encoded content:encoded", "end rss rss"}));
    // With namespaces processed, the undeclared prefix is an error.
    Recorder strict;
    EXPECT_FALSE(parseXml("<content:encoded>t</content:encoded>", strict));
}

TEST(Xml, CdataReachesReadersThatOnlyListenToCharacters) {
    const std::string item = "<description>Intro <![CDATA[<ul><li>Fixed & faster</li></ul>]]> end</description>";
    Recorder plain;
    ASSERT_TRUE(parseXml(item, plain));
    // The CDATA section arrives as a piece of its own between the texts around it, with its markup
    // characters untouched.
    EXPECT_EQ(plain.events, (std::vector<std::string>{"start description {} description", "text Intro ",
                                                      "text <ul><li>Fixed & faster</li></ul>", "text  end",
                                                      "end description description"}));
    CdataRecorder separate;
    ASSERT_TRUE(parseXml(item, separate));
    EXPECT_EQ(separate.events[2], "cdata <ul><li>Fixed & faster</li></ul>");
}

// A handler that names its own text buffer gets every text straight in it, before the tag that
// follows is reported, exactly as a handler that gathers characters() and cdata() itself.
TEST(Xml, TextBufferOfTheHandlerGetsTheSameTextAsMergedDelivery) {
    // What each start and end tag sees of the text gathered since the tag before it.
    struct Gatherer : XmlEventHandler {
        // Clearing after each tag means every entry shows just the text since the previous tag.
        // Text delivered too late would turn up in the brackets of the wrong tag.
        void startElement(std::string_view local, std::string_view, std::string_view,
                          const std::vector<XmlAttribute>&) override {
            seen.push_back("start " + std::string(local) + " after [" + text + "]");
            text.clear();
        }
        void endElement(std::string_view local, std::string_view, std::string_view) override {
            seen.push_back("end " + std::string(local) + " after [" + text + "]");
            text.clear();
        }
        void characters(std::string_view piece) override { text.append(piece); }
        std::string text;
        std::vector<std::string> seen;
    };
    // Inherits the tag methods, so it reads and clears the very string it lends to the parser. The
    // parser has to cope with the buffer being emptied between tags.
    struct BufferOwner : Gatherer {
        void characters(std::string_view) override { ++calls; }
        void cdata(std::string_view) override { ++calls; }
        std::string* textBuffer() override { return &text; }
        // Counts text callbacks, which must stay at zero once a buffer is offered.
        int calls = 0;
    };
    const char* documents[] = {
        // Several lines, entities and character references, CDATA spanning lines, text after a child.
        "<item>\n  <title>Caf&#xe9; &amp; more\n second line</title>\n"
        "  <description>Intro <![CDATA[<ul>\n<li>Fixed & faster</li>\n</ul>]]> end &lt;3</description>\n"
        "  tail text\n</item>",
        // CRLF line ends, an empty CDATA section and one right after another.
        "<a>one\r\ntwo<![CDATA[]]><![CDATA[x\r\ny]]>&gt;<b/>after</a>",
        // No text at all.
        "<a><b></b></a>",
    };
    for (const char* document : documents) {
        Gatherer merged;
        ASSERT_TRUE(parseXml(document, merged)) << document;
        BufferOwner owner;
        ASSERT_TRUE(parseXml(document, owner)) << document;
        // For the second document, XML's line-end rule makes the start of b see "one\ntwox\ny>"
        // and the end of a see "after". The check itself only requires both handlers to agree.
        EXPECT_EQ(owner.seen, merged.seen) << document;
        EXPECT_EQ(owner.calls, 0) << document;
    }
}

TEST(Xml, EntityDeclarationsAndExternalEntitiesAreRefused) {
    std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">)";
    laughs += R"(<!ENTITY lol1 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">)";
    // Each level refers ten times to the one before: lol1 stands for 10 copies of "lol", lol2 for
    // 100, and lol9 for 10^9, about 3 GB of text from a short document.
    for (int i = 2; i <= 9; ++i) {
        const std::string previous = "&lol" + std::to_string(i - 1) + ";";
        std::string value;
        for (int k = 0; k < 10; ++k) value += previous;
        laughs += "<!ENTITY lol" + std::to_string(i) + " \"" + value + "\">";
    }
    laughs += "]><lolz>&lol9;</lolz>";
    const std::vector<std::string> refused = {
        laughs,
        R"(<!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]><x>&e;</x>)",
        R"(<!DOCTYPE x [<!ENTITY % p SYSTEM "http://127.0.0.1:1/evil.dtd"> %p;]><x/>)",
    };
    for (const auto& document : refused) {
        Recorder recorder;
        const auto started = std::chrono::steady_clock::now();
        auto result = parseXml(document, recorder);
        ASSERT_FALSE(result) << document;
        EXPECT_EQ(result.error().kind, XmlError::Kind::entitiesRefused) << result.error().description();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));  // refused early, not expanded
        // No text may have reached the handler before the refusal, so a partly expanded entity
        // fails the test too.
        for (const auto& event : recorder.events) EXPECT_FALSE(event.starts_with("text")) << event;
    }

    // A doctype naming an outside DTD is allowed, and nothing is fetched.
    Recorder recorder;
    EXPECT_TRUE(parseXml(R"(<!DOCTYPE rss SYSTEM "http://127.0.0.1:1/rss.dtd"><rss>ok</rss>)", recorder));
    // Without a DTD an unknown entity is an error.
    EXPECT_FALSE(parseXml("<rss>&nbsp;</rss>", recorder));
}

TEST(Xml, ErrorsCarryTheLineAndLimitsApply) {
    Recorder recorder;
    auto broken = parseXml("<a>\n<b>\n</a>", recorder);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, XmlError::Kind::malformed);
    // Lines count from 1: the mismatched </a> stands after two line feeds.
    EXPECT_EQ(broken.error().line, 3u);
    EXPECT_NE(broken.error().description().find("line 3"), std::string::npos) << broken.error().description();

    // The document has 3 + 100 + 4 = 107 bytes against a limit of 50, and a depth of 1, so only
    // the size can be at fault.
    auto large = parseXml("<a>" + std::string(100, 'x') + "</a>", recorder, {.maxBytes = 50, .maxDepth = 10});
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().kind, XmlError::Kind::tooLarge);

    std::string deep;
    for (int i = 0; i < 20; ++i) deep += "<a>";
    for (int i = 0; i < 20; ++i) deep += "</a>";
    // Twenty nested elements take 20 * 3 + 20 * 4 = 140 bytes, well under maxBytes, which leaves
    // depth as the only limit exceeded.
    auto tooDeep = parseXml(deep, recorder, {.maxBytes = 1000, .maxDepth = 10});
    ASSERT_FALSE(tooDeep);
    EXPECT_EQ(tooDeep.error().kind, XmlError::Kind::tooDeep);
    // The depth limit is inclusive: 20 levels pass with maxDepth 20.
    EXPECT_TRUE(parseXml(deep, recorder, {.maxBytes = 1000, .maxDepth = 20}));
}

TEST(Xml, HandlerCanStopAndItsExceptionsPassThrough) {
    struct Stopper : Recorder {
        bool shouldStop() const override { return events.size() >= 2; }
    } stopper;
    auto stopped = parseXml("<a><b/><c/><d/></a>", stopper);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, XmlError::Kind::stoppedByHandler);
    // The stop takes effect right after the start of b, the second event; not even the end of that
    // empty element is delivered.
    EXPECT_EQ(stopper.events.size(), 2u);

    struct Thrower : XmlEventHandler {
        void startElement(std::string_view, std::string_view, std::string_view,
                          const std::vector<XmlAttribute>&) override {
            throw std::runtime_error("from handler");
        }
    } thrower;
    // The exception must leave parseXml with its own type instead of being turned into an
    // XmlError.
    EXPECT_THROW((void)parseXml("<a/>", thrower), std::runtime_error);
}

}  // namespace
}  // namespace tandrel

namespace tandrel {
namespace {

TEST(Xml, ReadsOtherEncodingsThroughTheirConverter) {
    struct Case {
        const char* encoding;
        std::string bytes;     // the text in that encoding
        const char* expected;  // as UTF-8
    };
    // Single-byte and multi-byte encodings are both covered. In the Shift_JIS and Big5 rows a
    // character's second byte, 0x41 or 0x40, lies in the ASCII range, so converting byte by byte
    // would give wrong text.
    const Case cases[] = {
        {"windows-1252", "caf\xe9 \x93q\x94 \x80", "caf\u00e9 \u201cq\u201d \u20ac"},
        {"ISO-8859-2", "\xb1\xe6\xea", "\u0105\u0107\u0119"},
        {"ISO-8859-15", "\xa4", "\u20ac"},
        {"KOI8-R", "\xc1\xc2", "\u0430\u0431"},
        {"Shift_JIS", "\x82\xa0x\x83\x41", "\u3042x\u30a2"},
        {"EUC-JP", "\xa4\xa2\x8f\xb0\xa1", "\u3042\u4e02"},
        {"Big5", "\xa4\x40", "\u4e00"},
    };
    for (const Case& c : cases) {
        // The same bytes go into an attribute value and into the element's text, so both ways of
        // delivery are checked.
        const std::string document =
            std::string("<?xml version=\"1.0\" encoding=\"") + c.encoding + "\"?><t a=\"" + c.bytes + "\">" + c.bytes + "</t>";
        Recorder recorder;
        ASSERT_TRUE(parseXml(document, recorder)) << c.encoding;
        // Exactly start, text and end: the converted text must come in one piece. Asserting the
        // count first also protects the indexing below.
        ASSERT_EQ(recorder.events.size(), 3u) << c.encoding;
        EXPECT_EQ(recorder.events[0], std::string("start t {} t [a {} a=") + c.expected + "]") << c.encoding;
        EXPECT_EQ(recorder.events[1], std::string("text ") + c.expected) << c.encoding;
    }

    // An encoding nobody knows is an error.
    Recorder recorder;
    const auto unknown = parseXml("<?xml version=\"1.0\" encoding=\"x-no-such-encoding\"?><t/>", recorder);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, XmlError::Kind::malformed);
}

}  // namespace
}  // namespace tandrel
