// Timing probes of the readers of outside text (fetched pages and feeds, files inside installed
// applications) over the inputs that make a backtracking search grow faster than the text: one
// long line of "=", runs of line breaks, pages of unclosed tags, Markdown of blank lines. Each
// reader runs over growing inputs, 1 KiB to 1 MiB; bytes_per_second staying flat is the goal
// (time per byte = 1 / bytes_per_second). The *Pattern cases run the patterns the readers used
// before they were rewritten, under a large work limit and on small sizes only, as the baseline.
//
// The JSON cases read a document of empty objects, the densest JSON there is, up to the 64 MiB cap
// of the cask catalogue and its cache file, and report the peak heap over the text's size
// (peak_per_byte) and whether the read was refused; BM_JsonBareParse is the library's own parse.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "AllocationCounter.h"
#include "app/whatsnew/PremiumReleaseNotesView.h"
#include "base/Json.h"
#include "base/Regex.h"
#include "base/Url.h"
#include "homebrew/HomebrewCaskCatalog.h"
#include "releasenotes/ReleaseNotesCache.h"
#include "releasenotes/ReleaseNotesFormatter.h"
#include "releasenotes/ReleaseNotesResolver.h"
#include "releasenotes/TandrelAI.h"
#include "sources/ElectronUpdaterParsing.h"
#include "sources/GitHubReleaseParsing.h"

namespace {

using namespace tandrel;

std::size_t bytesOf(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

void perByte(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

std::string repeated(std::string_view unit, std::size_t bytes) {
    std::string text;
    text.reserve(bytes + unit.size());
    while (text.size() < bytes) text += unit;
    return text;
}

// A notes line of "=" and an "x": the framing pattern backtracked over every split of the run.
std::string equalsLine(std::size_t bytes) { return "## Fixes\n- " + std::string(bytes, '=') + "x\n"; }

void BM_NotesSectionsEqualsLine(benchmark::State& state) {
    const std::string notes = equalsLine(bytesOf(state));
    for (auto _ : state) benchmark::DoNotOptimize(PremiumReleaseNotesView::parseSections(notes));
    perByte(state, notes.size());
}
BENCHMARK(BM_NotesSectionsEqualsLine)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMicrosecond);

void BM_NotesFramingPattern(benchmark::State& state) {
    const Regex framed = Regex::fromLiteral(R"(^\s*=+\s*(.*?)\s*=+\s*$)", {.workLimit = 1 << 30});
    const std::string line = std::string(bytesOf(state), '=') + "x";
    for (auto _ : state) benchmark::DoNotOptimize(framed.replaceAll(line, "$1"));
    perByte(state, line.size());
}
BENCHMARK(BM_NotesFramingPattern)->RangeMultiplier(2)->Range(1 << 8, 1 << 10)->Unit(benchmark::kMicrosecond);

// latest-mac.yml of line breaks, with the version line at the end.
std::string newlinesThenVersion(std::size_t bytes) { return std::string(bytes, '\n') + "version: 1.2.3\n"; }

void BM_ElectronLatestInfoNewlines(benchmark::State& state) {
    const std::string text = newlinesThenVersion(bytesOf(state));
    const Url base = *Url::parse("https://dl.example/feed/");
    for (auto _ : state) benchmark::DoNotOptimize(ElectronUpdaterParsing::parseLatestInfo(text, base));
    perByte(state, text.size());
}
BENCHMARK(BM_ElectronLatestInfoNewlines)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMicrosecond);

void BM_ElectronUpdateConfigNewlines(benchmark::State& state) {
    const std::string text = std::string(bytesOf(state), '\n');
    for (auto _ : state) benchmark::DoNotOptimize(ElectronUpdaterParsing::parseUpdateConfig(text));
    perByte(state, text.size());
}
BENCHMARK(BM_ElectronUpdateConfigNewlines)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMicrosecond);

void BM_ElectronLinePattern(benchmark::State& state) {
    const Regex line = Regex::fromLiteral(R"(^\s*version:\s*([0-9]+(?:\.[0-9]+)+)\s*$)",
                                          {.caseInsensitive = true, .multiline = true, .workLimit = 1 << 30});
    const std::string text = newlinesThenVersion(bytesOf(state));
    for (auto _ : state) benchmark::DoNotOptimize(line.firstMatch(text));
    perByte(state, text.size());
}
BENCHMARK(BM_ElectronLinePattern)->RangeMultiplier(2)->Range(1 << 10, 8 << 10)->Unit(benchmark::kMicrosecond);

// Pages of tags that never close, and of well-formed markup for comparison.
void BM_HtmlToTextUnclosedTags(benchmark::State& state) {
    const std::string page = repeated("<p <script <a ", bytesOf(state));
    for (auto _ : state) benchmark::DoNotOptimize(ReleaseNotesFormatter::htmlToText(page));
    perByte(state, page.size());
}
BENCHMARK(BM_HtmlToTextUnclosedTags)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMicrosecond);

void BM_HtmlToTextOrdinary(benchmark::State& state) {
    const std::string page = repeated("<li><p>Fixed a <b>crash</b> on save.</p></li>\n", bytesOf(state));
    for (auto _ : state) benchmark::DoNotOptimize(ReleaseNotesFormatter::htmlToText(page));
    perByte(state, page.size());
}
BENCHMARK(BM_HtmlToTextOrdinary)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMicrosecond);

// Script elements that never close: each one's lazy search for its end tag ran to the end.
void BM_HtmlToTextOpenScripts(benchmark::State& state) {
    const std::string page = repeated("<script>x <style>y ", bytesOf(state));
    for (auto _ : state) benchmark::DoNotOptimize(ReleaseNotesFormatter::htmlToText(page));
    perByte(state, page.size());
}
BENCHMARK(BM_HtmlToTextOpenScripts)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMicrosecond);

// The release-notes page readers over anchors, link, heading and block elements that never close.
const std::string kUnclosedElements = R"(<a href="/notes">x <a <link rel="alternate" <h2>1.0 <div>v2.0 )";
const Url kPage = *Url::parse("https://app.example/news");

void BM_PageLinksUnclosed(benchmark::State& state) {
    const std::string page = repeated(kUnclosedElements, bytesOf(state));
    for (auto _ : state) {
        benchmark::DoNotOptimize(ReleaseNotesResolver::releaseNotesLinks(page, kPage));
        benchmark::DoNotOptimize(ReleaseNotesResolver::feedLinks(page, kPage));
    }
    perByte(state, page.size());
}
BENCHMARK(BM_PageLinksUnclosed)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMicrosecond);

void BM_PageHeadingsUnclosed(benchmark::State& state) {
    const std::string page = repeated(kUnclosedElements, bytesOf(state));
    for (auto _ : state) {
        benchmark::DoNotOptimize(ReleaseNotesResolver::looksLikeReleaseNotesPage(page));
        benchmark::DoNotOptimize(ReleaseNotesResolver::headings(page));
        benchmark::DoNotOptimize(ReleaseNotesResolver::pseudoHeadings(page));
    }
    perByte(state, page.size());
}
BENCHMARK(BM_PageHeadingsUnclosed)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMicrosecond);

void BM_SearchResultsUnclosed(benchmark::State& state) {
    ReleaseNotesCache cache;
    const ReleaseNotesResolver resolver(cache, nullptr);
    const std::string page = repeated(R"(<a class="result__a" <a )", bytesOf(state));
    for (auto _ : state) benchmark::DoNotOptimize(resolver.parseSearchResults(page));
    perByte(state, page.size());
}
BENCHMARK(BM_SearchResultsUnclosed)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMicrosecond);

void BM_GitHubReleasePageUnclosed(benchmark::State& state) {
    const std::string page = repeated("<a x <a ", bytesOf(state));
    for (auto _ : state)
        benchmark::DoNotOptimize(GitHubReleaseParsing::parseReleasePageLinks(page, "o", "r", "v1", CPUArchitecture::arm64));
    perByte(state, page.size());
}
BENCHMARK(BM_GitHubReleasePageUnclosed)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMicrosecond);

// The page patterns as they were searched before (every later "<" retried), as the baseline.
void BM_PageAnchorPattern(benchmark::State& state) {
    const Regex anchor = Regex::fromLiteral(R"(<a\b[^>]*href\s*=\s*['"]([^'"]+)['"][^>]*>(.*?)</a>)",
                                            {.caseInsensitive = true, .dotAll = true, .workLimit = 1 << 30});
    const std::string page = repeated(kUnclosedElements, bytesOf(state));
    for (auto _ : state) benchmark::DoNotOptimize(anchor.allMatches(page));
    perByte(state, page.size());
}
BENCHMARK(BM_PageAnchorPattern)->RangeMultiplier(2)->Range(1 << 10, 16 << 10)->Unit(benchmark::kMicrosecond);

void BM_ScriptElementPattern(benchmark::State& state) {
    const Regex script = Regex::fromLiteral(R"((?is)<(script|style)[^>]*>.*?</\1>)", {.workLimit = 1 << 30});
    const std::string page = repeated("<script>x <style>y ", bytesOf(state));
    for (auto _ : state) benchmark::DoNotOptimize(script.replaceAll(page, " "));
    perByte(state, page.size());
}
BENCHMARK(BM_ScriptElementPattern)->RangeMultiplier(2)->Range(1 << 10, 16 << 10)->Unit(benchmark::kMicrosecond);

// Markdown of blank lines, through the display preparation.
void BM_DisplayTextBlankLines(benchmark::State& state) {
    const std::string notes = "# 2.0\n" + std::string(bytesOf(state), '\n') + "- Fixed a crash\n";
    for (auto _ : state) benchmark::DoNotOptimize(ReleaseNotesFormatter::displayText(notes));
    perByte(state, notes.size());
}
BENCHMARK(BM_DisplayTextBlankLines)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMicrosecond);

// Markdown of blank lines, and a page whose text is line breaks: every line start's "^\s*" ran
// over all the blank lines after it.
std::string blankLines(std::size_t bytes) { return "2.0\n" + repeated(" \n", bytes) + "Fixes"; }

void BM_NormalizeMarkdownBlankLines(benchmark::State& state) {
    const std::string notes = blankLines(bytesOf(state));
    for (auto _ : state) benchmark::DoNotOptimize(ReleaseNotesFormatter::normalizeMarkdown(notes));
    perByte(state, notes.size());
}
BENCHMARK(BM_NormalizeMarkdownBlankLines)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMicrosecond);

void BM_HtmlToTextLineBreaks(benchmark::State& state) {
    const std::string page = "<p>2.0</p>" + repeated(" \r", bytesOf(state)) + "<li>Fixed a crash";
    for (auto _ : state) benchmark::DoNotOptimize(ReleaseNotesFormatter::htmlToText(page));
    perByte(state, page.size());
}
BENCHMARK(BM_HtmlToTextLineBreaks)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMicrosecond);

void BM_MarkdownRulePattern(benchmark::State& state) {
    const Regex rule = Regex::fromLiteral(R"((?m)^\s*(\*{3,}|-{3,})\s*$)", {.workLimit = 1 << 30});
    const std::string notes = blankLines(bytesOf(state));
    for (auto _ : state) benchmark::DoNotOptimize(rule.replaceAll(notes, "\n"));
    perByte(state, notes.size());
}
BENCHMARK(BM_MarkdownRulePattern)->RangeMultiplier(2)->Range(1 << 10, 16 << 10)->Unit(benchmark::kMicrosecond);

// The AI client's check of fetched text for boilerplate, over unclosed tags.
void BM_GenericNotesCheckUnclosedTags(benchmark::State& state) {
    const std::string text = repeated("<a ", bytesOf(state));
    for (auto _ : state) benchmark::DoNotOptimize(TandrelAI::isGenericReleaseNotes(text));
    perByte(state, text.size());
}
BENCHMARK(BM_GenericNotesCheckUnclosedTags)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMicrosecond);

// JSON of empty objects: "[{},{},...]".
std::string emptyObjects(std::size_t bytes) {
    std::string text = "[{}";
    text.reserve(bytes + 4);
    while (text.size() + 4 <= bytes) text += ",{}";
    text += "]";
    return text;
}

constexpr std::size_t kCatalogueCap = 64 * 1024 * 1024;

// Runs one read per iteration and reports its peak heap over the text's size.
template <class Read>
void jsonMemory(benchmark::State& state, Read read) {
    const std::string text = emptyObjects(bytesOf(state));
    bool refused = false;
    std::size_t peak = 0;
    for (auto _ : state) {
        const std::size_t baseline = bench::startPeak();
        refused = !read(text);
        peak = std::max(peak, bench::peakSince(baseline));
    }
    perByte(state, text.size());
    state.counters["peak_per_byte"] = static_cast<double>(peak) / static_cast<double>(text.size());
    state.counters["refused"] = refused ? 1 : 0;
}

void jsonSizes(benchmark::internal::Benchmark* bench) {
    for (const std::int64_t bytes : {1 << 10, 1 << 16, 1 << 20, 16 << 20, 64 << 20}) bench->Arg(bytes);
    bench->Unit(benchmark::kMillisecond)->Iterations(1);
}

void BM_JsonBareParse(benchmark::State& state) {
    jsonMemory(state, [](const std::string& text) {
        auto document = nlohmann::json::parse(text, nullptr, false);
        return !document.is_discarded();
    });
}
BENCHMARK(BM_JsonBareParse)->Apply(jsonSizes);

// Every capped read of a stored or fetched document (the catalogue's cache file among them).
void BM_JsonParse(benchmark::State& state) {
    jsonMemory(state, [](const std::string& text) { return parseJson(text, kCatalogueCap).has_value(); });
}
BENCHMARK(BM_JsonParse)->Apply(jsonSizes);

// The catalogue download, read cask by cask.
void BM_CaskCatalogueRead(benchmark::State& state) {
    jsonMemory(state,
               [](const std::string& text) { return HomebrewCaskCatalog::read(text, 15, kCatalogueCap).has_value(); });
}
BENCHMARK(BM_CaskCatalogueRead)->Apply(jsonSizes);

}  // namespace
