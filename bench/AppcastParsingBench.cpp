// Appcast reading: a generated feed of 500 items (about 1.5 MB, shaped like a busy publisher's feed:
// HTML notes in CDATA, RFC 822 dates of which a quarter carry a weekday that does not fit, several
// enclosures with signatures, delta sections and notes links) is read by the shared appcast parser
// and by the Sparkle provider's parser, next to bare expat over the same bytes (namespaces on, handlers that do nothing). Goal: each parser within
// 1.5 times bare expat. The ratios are printed after the run.

#include <benchmark/benchmark.h>

#include <expat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "BenchRatios.h"
#include "model/SparkleAppcast.h"
#include "sources/SparkleProvider.h"

namespace {

std::string generatedFeed(int items) {
    std::string feed =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n<channel>\n<title>Example App Changelog</title>\n"
        "<link>https://example.test/app</link>\n<description>Most recent changes with links to downloads."
        "</description>\n<language>en</language>\n";
    std::string notes;
    for (int i = 0; i < 21; ++i)
        notes += "<li>Fixed an issue where the document window could lose its scroll position after "
                 "resizing.</li>\n";
    for (int i = items; i > 0; --i) {
        const std::string n = std::to_string(i);
        const std::string version = std::to_string(i / 100) + "." + std::to_string(i / 10 % 10) + "." +
                                    std::to_string(i % 10);
        // Real feeds carry the weekday of the date, and hand-edited ones often a weekday that does
        // not fit it (copied from the item before): every fourth item here.
        std::tm when{};
        when.tm_year = 100 + i % 25;
        when.tm_mon = 9 + i % 2;
        when.tm_mday = 1 + i % 28;
        when.tm_hour = 10 + i % 10;
        when.tm_min = i % 60;
        when.tm_sec = (i * 7) % 60;
        const std::time_t seconds = timegm(&when);
        gmtime_r(&seconds, &when);
        if (i % 4 == 0) when.tm_wday = (when.tm_wday + 1) % 7;
        char date[64];
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S ", &when);
        std::strcat(date, (i % 3) == 0 ? "GMT" : "+0000");
        feed += "<item>\n<title>Version " + version + "</title>\n<pubDate>" + date +
                "</pubDate>\n<sparkle:version>" + n + "</sparkle:version>\n<sparkle:shortVersionString>" +
                version + "</sparkle:shortVersionString>\n<sparkle:minimumSystemVersion>12.0"
                          "</sparkle:minimumSystemVersion>\n<sparkle:releaseNotesLink>https://example.test/notes/" +
                version + ".html</sparkle:releaseNotesLink>\n<description><![CDATA[<h2>Changes</h2><ul>\n" + notes +
                "</ul>]]></description>\n"
                "<enclosure url=\"https://example.test/downloads/App-" +
                version + ".dmg\" sparkle:version=\"" + n + "\" sparkle:shortVersionString=\"" + version +
                "\" length=\"48211931\" type=\"application/octet-stream\" sparkle:edSignature=\"" +
                "7cLALFUHSwvEJWSkV8aMreoBe4fhRa4FncC5NoThKxwThL6FDR7hTiPJh1fo2uagnPogisnQsgFgq6mGkt2RBw==\"/>\n"
                "<sparkle:deltas><enclosure url=\"https://example.test/downloads/App" +
                n + "-" + std::to_string(i - 1) + ".delta\" sparkle:version=\"" + n + "\" sparkle:deltaFrom=\"" +
                std::to_string(i - 1) + "\" length=\"1204811\" type=\"application/octet-stream\" "
                "sparkle:edSignature=\"Vdhnn5uWLLvB4WOL/lvsbMGZU2yzz5Q7zwz5DAjUDRdWDX9dO0ZiOhCsvvVd6VxZAVQjcKjJmK6P2YV0RVkoBA==\"/>"
                "</sparkle:deltas>\n</item>\n";
    }
    feed += "</channel>\n</rss>\n";
    return feed;
}

const std::string& feed() {
    static const std::string text = generatedFeed(500);
    return text;
}

void XMLCALL noStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL noEnd(void*, const XML_Char*) {}
void XMLCALL noText(void*, const XML_Char*, int) {}

void BM_BareExpat(benchmark::State& state) {
    const std::string& text = feed();
    for (auto _ : state) {
        XML_Parser parser = XML_ParserCreateNS(nullptr, '\n');
        XML_SetReturnNSTriplet(parser, 1);
        XML_SetElementHandler(parser, noStart, noEnd);
        XML_SetCharacterDataHandler(parser, noText);
        const XML_Status status = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
        benchmark::DoNotOptimize(status);
        XML_ParserFree(parser);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareExpat)->Unit(benchmark::kMillisecond);

void BM_SharedAppcastParser(benchmark::State& state) {
    const std::string& text = feed();
    for (auto _ : state) {
        auto appcast = tandrel::parseSparkleAppcast(text);
        if (!appcast || appcast->items.size() != 500) state.SkipWithError("the feed did not read");
        benchmark::DoNotOptimize(appcast);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SharedAppcastParser)->Unit(benchmark::kMillisecond);

void BM_ProviderAppcastParser(benchmark::State& state) {
    const std::string& text = feed();
    for (auto _ : state) {
        auto appcast = tandrel::parseProviderSparkleAppcast(text);
        if (!appcast || appcast->items.size() != 500) state.SkipWithError("the feed did not read");
        benchmark::DoNotOptimize(appcast);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ProviderAppcastParser)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::printf("feed: %zu bytes, 500 items\n", feed().size());
    return tandrel::bench::runWithRatios(argc, argv,
                                         {{"BM_SharedAppcastParser", "BM_BareExpat", "", std::nullopt, 1.5},
                                          {"BM_ProviderAppcastParser", "BM_BareExpat", "", std::nullopt, 1.5}});
}
