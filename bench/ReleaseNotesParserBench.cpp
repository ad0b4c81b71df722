// The structured release-notes parse and the notes card's preparation run on the main thread
// whenever the What's New section is drawn; these measure them on notes of growing size.
#include <benchmark/benchmark.h>

#include <string>

#include "app/whatsnew/PremiumReleaseNotesView.h"
#include "releasenotes/ReleaseNotesFormatter.h"

namespace {

// Version sections of realistic notes, newest first, until the text reaches `bytes`.
std::string notesOfSize(std::size_t bytes) {
    std::string text;
    for (int version = 400; text.size() < bytes; --version) {
        text += "## " + std::to_string(version / 100) + "." + std::to_string(version % 100) + "\n";
        text += "### New Features\n- Added **tabs** to the sidebar and a new export to PDF\n";
        text += "- Introduced support for `shared libraries` with [details](https://example.com)\n";
        text += "### Improvements\n- Faster sync for large libraries\n";
        text += "### Bug Fixes\n- Fixed a crash when closing a window during sync\n- Resolved an issue with links\n\n";
    }
    return text;
}

void BM_ParseSections(benchmark::State& state) {
    const std::string notes = notesOfSize(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(tandrel::PremiumReleaseNotesView::parseSections(notes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * notes.size()));
}
BENCHMARK(BM_ParseSections)->Arg(1 << 10)->Arg(20 << 10)->Arg(200 << 10);

void BM_PrepareNotesCard(benchmark::State& state) {
    using tandrel::ReleaseNotesFormatter;
    const std::string notes = notesOfSize(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string s = ReleaseNotesFormatter::displayText(notes);
        s = ReleaseNotesFormatter::sectionForVersion(s, 3);
        benchmark::DoNotOptimize(ReleaseNotesFormatter::limitToLatestSections(s, 10));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * notes.size()));
}
BENCHMARK(BM_PrepareNotesCard)->Arg(1 << 10)->Arg(20 << 10)->Arg(200 << 10);

}  // namespace
