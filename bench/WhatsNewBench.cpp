// What's New shows a long release-notes page without freezing the window: the longest stretch the
// main thread spends in one event (or in making the card) while a 200 KB page is turned into the
// structured cards and the plain notes card, shown in a scrolling column of the detail pane's
// width and drawn, and while the shown page is resized. Goal: at most 50 ms (printed as the
// longest stretch over that goal).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>
#include <string>

#include "BenchRatios.h"
#include "ui/whatsnew/NotesText.h"
#include "ui/whatsnew/OriginalNotesWidget.h"
#include "ui/whatsnew/PremiumReleaseNotesWidget.h"

namespace {

using namespace tandrel;

constexpr double kGoalSeconds = 0.050;

// Times every event the main thread handles, outermost only: the longest one is how long the
// window could not answer.
class TimingApplication final : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_++ > 0) {
            const bool handled = QApplication::notify(receiver, event);
            --depth_;
            return handled;
        }
        QElapsedTimer clock;
        clock.start();
        const bool handled = QApplication::notify(receiver, event);
        longest_ = std::max(longest_, clock.nsecsElapsed());
        --depth_;
        return handled;
    }

    void resetLongest() { longest_ = 0; }
    qint64 longestNanoseconds() const { return longest_; }

private:
    int depth_ = 0;
    qint64 longest_ = 0;
};

// Distinct items (a summary drops repeated ones) in version sections, until the text has `bytes`.
std::string pageOfSize(std::size_t bytes) {
    static const char* const kinds[] = {"Added", "Improved", "Fixed a crash in", "Resolved an issue with",
                                        "Introduced", "Faster"};
    static const char* const things[] = {"the **sidebar** tabs", "export to `PDF`", "sync of large libraries",
                                         "[shared folders](https://example.com/help)", "the outline view",
                                         "window restoration"};
    std::string text;
    int item = 0;
    for (int version = 900; text.size() < bytes; --version) {
        text += "## " + std::to_string(version / 100) + "." + std::to_string(version % 100) + "\n";
        text += "### New Features\n";
        for (int i = 0; i < 2; ++i, ++item)
            text += "- Added " + std::string(things[item % 6]) + " for workspaces, change " + std::to_string(item) + "\n";
        text += "### Improvements\n";
        for (int i = 0; i < 2; ++i, ++item)
            text += "- " + std::string(kinds[item % 6]) + " " + things[(item / 6) % 6] + " when many windows are open (" +
                    std::to_string(item) + ")\n";
        text += "### Bug Fixes\n";
        for (int i = 0; i < 2; ++i, ++item)
            text += "- Fixed a crash when closing " + std::string(things[item % 6]) + " during sync, report " +
                    std::to_string(item) + "\n";
        text += "\n";
    }
    return text;
}

TimingApplication& application() { return *static_cast<TimingApplication*>(QCoreApplication::instance()); }

// A scrolling column as wide as the detail pane's, holding `content`, shown and drawn.
template <class Make, class Done>
void measure(benchmark::State& state, Make make, Done done) {
    TimingApplication& app = application();
    qint64 longest = 0;
    for (auto _ : state) {
        QScrollArea scroll;
        scroll.setWidgetResizable(true);
        scroll.resize(640, 700);
        scroll.show();
        app.processEvents();
        app.resetLongest();
        QElapsedTimer clock;
        clock.start();
        QWidget* content = make();
        const qint64 making = clock.nsecsElapsed();
        scroll.setWidget(content);
        while (!done(content)) app.processEvents(QEventLoop::AllEvents, 5);
        // The final layout and the first drawing of the filled card.
        for (int i = 0; i < 3; ++i) app.processEvents();
        scroll.viewport()->repaint();
        longest = std::max({longest, making, app.longestNanoseconds()});
    }
    state.counters["longest_main_thread_block_seconds"] = double(longest) / 1e9;
    state.counters["goal_seconds"] = kGoalSeconds;
}

// Every block of the page laid out for the width it now has.
bool laidOutForItsWidth(QWidget* content) {
    for (NotesTextBlock* block : content->findChildren<NotesTextBlock*>())
        if (block->document()->textWidth() != block->viewport()->width()) return false;
    return true;
}

// The page, once shown and drawn in a 640-point column, resized as a user drags the window's edge:
// to 900 points, then to 500. Each width is held until every block is laid out for it (or for two
// seconds) and drawn; the longest stretch of the main thread over both resizes is the figure.
template <class Make, class Done>
void measureResize(benchmark::State& state, Make make, Done done) {
    TimingApplication& app = application();
    qint64 longest = 0;
    for (auto _ : state) {
        QScrollArea scroll;
        scroll.setWidgetResizable(true);
        scroll.resize(640, 700);
        scroll.show();
        app.processEvents();
        QWidget* content = make();
        scroll.setWidget(content);
        while (!done(content)) app.processEvents(QEventLoop::AllEvents, 5);
        for (int i = 0; i < 3; ++i) app.processEvents();
        scroll.viewport()->repaint();
        app.resetLongest();
        for (const int width : {900, 500}) {
            QElapsedTimer clock;
            clock.start();
            scroll.resize(width, 700);
            longest = std::max(longest, clock.nsecsElapsed());
            QElapsedTimer held;
            held.start();
            while (!laidOutForItsWidth(content) && held.elapsed() < 2000) app.processEvents(QEventLoop::AllEvents, 5);
            for (int i = 0; i < 3; ++i) app.processEvents();
            clock.restart();
            scroll.viewport()->repaint();
            longest = std::max(longest, clock.nsecsElapsed());
        }
        longest = std::max(longest, app.longestNanoseconds());
    }
    state.counters["longest_main_thread_block_seconds"] = double(longest) / 1e9;
    state.counters["goal_seconds"] = kGoalSeconds;
}

const std::string& page() {
    static const std::string text = pageOfSize(200 << 10);
    return text;
}

// The page with its version headings left out: the cut to the latest sections keeps all of it.
std::string withoutVersionHeadings(const std::string& text) {
    std::string flat;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (text.compare(at, 3, "## ") != 0) flat.append(text, at, end - at).append("\n");
        at = end + 1;
    }
    return flat;
}

// The "Tandrel AI" tab's structured cards over the page.
void BM_StructuredCards(benchmark::State& state) {
    measure(
        state, [] { return new PremiumReleaseNotesWidget(page()); },
        [](QWidget* content) { return static_cast<PremiumReleaseNotesWidget*>(content)->isBuilt(); });
}
BENCHMARK(BM_StructuredCards)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The "Original" tab's notes card: the page prepared as the section prepares it (display text, cut
// to the target's major version and the ten latest sections) and shown, as the section's card does
// it (the preparing and rendering on a worker, the text blocks added on the main thread). With
// version headings the cut keeps a small part; without them (argument 0) the whole page is shown.
void BM_NotesCard(benchmark::State& state) {
    const std::string text = state.range(0) == 0 ? withoutVersionHeadings(page()) : page();
    measure(
        state, [&] { return new OriginalNotesWidget(text, std::string("9.0")); },
        [](QWidget* content) { return static_cast<OriginalNotesWidget*>(content)->isBuilt(); });
}
BENCHMARK(BM_NotesCard)->ArgName("headings")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The structured cards of the page, shown, then resized.
void BM_StructuredCardsResize(benchmark::State& state) {
    measureResize(
        state, [] { return new PremiumReleaseNotesWidget(page()); },
        [](QWidget* content) { return static_cast<PremiumReleaseNotesWidget*>(content)->isBuilt(); });
}
BENCHMARK(BM_StructuredCardsResize)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The "Original" tab's notes card without version headings (the whole page shown), then resized.
void BM_NotesCardResize(benchmark::State& state) {
    const std::string text = withoutVersionHeadings(page());
    measureResize(
        state, [&] { return new OriginalNotesWidget(text, std::string("9.0")); },
        [](QWidget* content) { return static_cast<OriginalNotesWidget*>(content)->isBuilt(); });
}
BENCHMARK(BM_NotesCardResize)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    int qtArgc = 1;
    char name[] = "WhatsNewBench";
    char* qtArgv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    TimingApplication app(qtArgc, qtArgv);  // outlives every benchmark, gone before exit
    return tandrel::bench::runWithRatios(
        argc, argv,
        {{"BM_StructuredCards/iterations:3/real_time", "BM_StructuredCards/iterations:3/real_time",
          "longest_main_thread_block_seconds", "goal_seconds", 1.0},
         {"BM_NotesCard/headings:1/iterations:3/real_time", "BM_NotesCard/headings:1/iterations:3/real_time",
          "longest_main_thread_block_seconds", "goal_seconds", 1.0},
         {"BM_NotesCard/headings:0/iterations:3/real_time", "BM_NotesCard/headings:0/iterations:3/real_time",
          "longest_main_thread_block_seconds", "goal_seconds", 1.0},
         {"BM_StructuredCardsResize/iterations:3/real_time", "BM_StructuredCardsResize/iterations:3/real_time",
          "longest_main_thread_block_seconds", "goal_seconds", 1.0},
         {"BM_NotesCardResize/iterations:3/real_time", "BM_NotesCardResize/iterations:3/real_time",
          "longest_main_thread_block_seconds", "goal_seconds", 1.0}});
}
