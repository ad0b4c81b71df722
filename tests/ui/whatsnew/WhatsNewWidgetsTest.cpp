#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFontInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QThread>
#include <QThreadPool>
#include <QToolButton>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <unistd.h>
#include <deque>
#include <filesystem>

#include "app/whatsnew/WhatsNewSection.h"
#include "base/MainExecutor.h"
#include "base/ThreadPriority.h"
#include "support/ModelFixtures.h"
#include "app/ListFakes.h"
#include "platform/Trash.h"
#include "support/TempDir.h"
#include "ui/whatsnew/EditionsNoteWidget.h"
#include "ui/whatsnew/NotesText.h"
#include "ui/whatsnew/OriginalNotesWidget.h"
#include "ui/whatsnew/PremiumReleaseNotesWidget.h"
#include "ui/whatsnew/VersionBranchPickerWidget.h"
#include "ui/whatsnew/WorkerHandOff.h"
#include <QVBoxLayout>
#include "ui/whatsnew/WhatsNewSectionWidget.h"
#include "../ThemeSwitch.h"

namespace tandrel {
namespace {

// Builds the cards of every notes widget inside `root` (their parse runs on a worker thread).
void waitForNotes(QWidget& root) {
    for (QWidget* child : root.findChildren<QWidget*>())
        if (auto* notes = dynamic_cast<PremiumReleaseNotesWidget*>(child)) notes->waitForSections();
}

// The plain text of the Original tab's notes inside `root`, once their blocks are there.
QString originalNotesText(QWidget& root) {
    auto* notes = dynamic_cast<OriginalNotesWidget*>(root.findChild<QWidget*>("whatsNew.notes"));
    if (!notes) return {};
    notes->waitForBlocks();
    QStringList texts;
    for (NotesTextBlock* block : notes->blocks()) texts << block->document()->toPlainText();
    return texts.join(QLatin1Char('\n'));
}

const char* kNotes =
    "What's New in 5.2\n"
    "### New Features\n"
    "- Added a **split view** for notes and outlines\n"
    "- Introduced export to PDF with page numbers\n"
    "### Improvements\n"
    "- Faster sync for large libraries\n"
    "### Bug Fixes\n"
    "- Fixed a crash when closing a window during sync\n"
    "- Resolved an issue with `[[wiki links]]` in titles\n";

const char* kSummary =
    "## New Features\n"
    "- A split view shows notes and outlines side by side\n"
    "- Export to PDF, now with page numbers\n"
    "## Improvements\n"
    "- Large libraries sync noticeably faster\n"
    "## Fixes\n"
    "- Closing a window during sync no longer crashes the app\n";

// Services that answer at once from fixed data.
struct FixedServices final : WhatsNewServices {
    std::optional<AIFinderResult> cached;
    std::optional<ReleaseNotesResult> resolveNotes(const PipelineWorkItem&) override { return std::nullopt; }
    std::optional<AIFinderResult> cachedFinderResult(const std::string&, const std::string&) override { return cached; }
    std::expected<std::string, std::string> summarize(const std::string&, const std::string&, const std::string&,
                                                      const std::string&, bool) override {
        return std::string(kSummary);
    }
    std::expected<AIFinderResult, std::string> findReleaseNotes(const std::string&, const std::string&, const std::string&,
                                                                const std::optional<std::string>&) override {
        return std::unexpected(std::string("No release notes found on the web for this app version."));
    }
    bool isGenericReleaseNotes(std::string_view) const override { return false; }
    std::vector<std::string> pages;  // the addresses fetched
    std::optional<std::string> pageText;
    std::expected<std::string, std::string> fetchReleaseNotesPage(const Url& url) override {
        pages.push_back(url.absoluteString());
        if (pageText) return *pageText;
        return std::unexpected(std::string("Release notes URL returned HTTP 500."));
    }
};

struct SectionHarness {
    ManualMainExecutor main;
    FixedServices services;
    bool autoSummarize = true;
    std::deque<std::function<void()>> jobs;

    std::unique_ptr<WhatsNewSectionWidget> make(std::optional<std::string> notes, std::optional<Url> notesURL = {}) {
        WhatsNewPresentation p;
        p.appName = "Notable";
        p.bundleIdentifier = "com.example.notable";
        p.installedVersion = "5.1";
        p.latestVersion = "5.2";
        p.releaseNotesTargetVersion = "5.2";
        p.releaseNotesText = std::move(notes);
        p.releaseNotesURL = std::move(notesURL);
        auto section = WhatsNewSection::make(
            p, {main, services, [this](std::function<void()> job) { jobs.push_back(std::move(job)); },
                [this] { return autoSummarize; }});
        auto widget = std::make_unique<WhatsNewSectionWidget>(section);
        widget->resize(560, 640);
        widget->show();
        settle();
        return widget;
    }
    void settle() {
        while (!jobs.empty() || main.pendingCount() > 0) {
            while (!jobs.empty()) {
                auto job = std::move(jobs.front());
                jobs.pop_front();
                job();
            }
            main.runPending();
        }
    }
};

// Saves the picture under $TANDREL_SCREENSHOT_DIR when it is set (docs/screenshots is made so).
void keep(QWidget& widget, const char* name) {
    QApplication::processEvents();
    const QPixmap picture = widget.grab();
    ASSERT_FALSE(picture.isNull());
    if (const char* folder = std::getenv("TANDREL_SCREENSHOT_DIR")) {
        ASSERT_TRUE(picture.save(QString::fromUtf8(folder) + "/" + name));
    }
}

QString labelText(QWidget& root, const char* objectName) {
    auto* label = root.findChild<QLabel*>(QString::fromUtf8(objectName));
    return label ? label->text() : QString();
}

// Notes known only by their page: the page is loaded into the card, scoped to the target's major
// version; a failed load shows the notice.
TEST(WhatsNewWidgets, NotesOnAWebPageAreLoadedIntoTheCard) {
    SectionHarness h;
    h.autoSummarize = false;
    h.services.pageText = "## 6.0\n- Next\n## 5.2\n- Faster sync\n## 5.1\n- Fixes\n";
    auto widget = h.make(std::nullopt, Url::parse("https://notable.example.com/releases"));
    ASSERT_NE(widget->findChild<QWidget*>("whatsNew.remoteNotes"), nullptr);
    ASSERT_FALSE(h.services.pages.empty());
    EXPECT_EQ(h.services.pages.back(), "https://notable.example.com/releases");
    const QString text = labelText(*widget, "remoteNotes.text");
    EXPECT_TRUE(text.contains("Faster sync")) << text.toStdString();
    EXPECT_FALSE(text.contains("Next"));

    SectionHarness failing;
    failing.autoSummarize = false;
    auto failed = failing.make(std::nullopt, Url::parse("https://notable.example.com/releases"));
    EXPECT_EQ(labelText(*failed, "remoteNotes.failedTitle"), QString::fromUtf8("Couldn\u2019t load release notes."));
    EXPECT_EQ(labelText(*failed, "remoteNotes.failedMessage"), "Try again in a moment.");
}

TEST(WhatsNewWidgets, OriginalTabShowsTheNotes) {
    SectionHarness h;
    h.autoSummarize = false;
    auto widget = h.make(kNotes);
    EXPECT_FALSE(widget->findChild<QWidget*>("whatsNew.tabs")->isVisible());
    EXPECT_EQ(labelText(*widget, "whatsNew.version"), "v5.2");
    EXPECT_TRUE(originalNotesText(*widget).contains("split view"));
    keep(*widget, "whats-new-original.png");
}

// The section's title, version and notes follow a live switch to dark and back.
TEST(WhatsNewWidgets, ALiveThemeSwitchRecoloursTheSection) {
    test::LiveTheme theme;
    SectionHarness h;
    h.autoSummarize = false;
    auto widget = h.make(kNotes);
    test::expectEveryTextReadsOn(*widget, false);
    theme.set(true);
    test::expectEveryTextReadsOn(*widget, true);
    EXPECT_GT(widget->findChild<QLabel*>("whatsNew.title")->palette().color(QPalette::WindowText).lightness(), 128);
    keep(*widget, "theme-live-whats-new-dark.png");
    theme.set(false);
    test::expectEveryTextReadsOn(*widget, false);
}

TEST(WhatsNewWidgets, AISummaryTabShowsTheStructuredSummaryAndTheFinder) {
    SectionHarness h;
    h.services.cached = AIFinderResult{kNotes, "https://notable.example.com/releases/5.2", std::nullopt};
    auto widget = h.make(std::nullopt);
    ASSERT_TRUE(widget->findChild<QWidget*>("whatsNew.tabs")->isVisible());
    EXPECT_EQ(widget->findChild<QToolButton*>("whatsNew.tab.ai")->text(), "Tandrel AI");
    EXPECT_EQ(widget->findChild<QToolButton*>("whatsNew.tab.original")->text(), "Original");
    waitForNotes(*widget);
    for (const char* card : {"releaseNotes.section.Summary", "releaseNotes.section.New Features",
                             "releaseNotes.section.Improvements", "releaseNotes.section.Fixes"}) {
        EXPECT_NE(widget->findChild<QWidget*>(card), nullptr) << card;
    }
    const QString attribution = labelText(*widget, "whatsNew.attribution");
    EXPECT_TRUE(attribution.contains("Found by Tandrel AI")) << attribution.toStdString();
    EXPECT_TRUE(attribution.contains(">Source</a>")) << attribution.toStdString();
    keep(*widget, "whats-new-ai-summary.png");

    widget->findChild<QToolButton*>("whatsNew.tab.original")->click();
    h.settle();
    EXPECT_NE(widget->findChild<QWidget*>("whatsNew.finderNotice"), nullptr);
}

TEST(WhatsNewWidgets, StructuredNotesAndTheirFallback) {
    PremiumReleaseNotesWidget notes(kNotes);
    notes.waitForSections();
    notes.resize(520, 520);
    notes.show();
    EXPECT_NE(notes.findChild<QWidget*>("releaseNotes.section.Fixes"), nullptr);
    keep(notes, "structured-release-notes.png");

    // Remote text is Markdown, never HTML, and only web links open.
    EXPECT_FALSE(NotesText::renderedMarkdown("<img src=x onerror=y>").contains("<img"));
    EXPECT_FALSE(NotesText::renderedMarkdown("![pic](file:///etc/passwd)").contains("<img"));
    EXPECT_TRUE(NotesText::isOpenableLink("https://example.com/notes"));
    EXPECT_FALSE(NotesText::isOpenableLink("file:///etc/passwd"));
    EXPECT_FALSE(NotesText::isOpenableLink("javascript:alert(1)"));
}

// The notes are parsed on a worker thread: with every worker of the hand-offs' pool held at a gate,
// the widget is still built (with no cards yet), and the cards come once the parse has run. A line
// of 2,048 "=" and an "x" is read like any other line.
TEST(WhatsNewWidgets, NotesAreParsedOffTheMainThread) {
    WorkerPool& pool = workerHandOffPool();
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::size_t held = 0;
    const std::size_t workers = pool.threadCount();
    for (std::size_t i = 0; i < workers; ++i) {
        pool.submit([&] {
            std::unique_lock lock(mutex);
            ++held;
            opened.notify_all();
            opened.wait(lock, [&] { return open; });
            --held;
            opened.notify_all();
        });
    }
    {
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return held == workers; });
    }
    const std::string text = "## Fixes\n- " + std::string(2048, '=') + "x\n- Fixed a crash\n";
    PremiumReleaseNotesWidget notes(text);
    EXPECT_EQ(notes.findChild<QWidget*>("releaseNotes.section.Fixes"), nullptr);
    {
        std::lock_guard lock(mutex);
        open = true;
    }
    opened.notify_all();
    notes.waitForSections();
    EXPECT_NE(notes.findChild<QWidget*>("releaseNotes.section.Fixes"), nullptr);
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return held == 0; });  // the gate's workers have let go of it
}

// A hand-off runs at the background priority on a thread that is not one of Qt's global pool: Qt's
// painting hands its large fills to that pool and waits for them, so a pool thread lowered or kept
// busy by the notes would hold the window's paint.
TEST(WhatsNewWidgets, AHandOffLeavesQtsPoolToThePainting) {
    struct Where {
        bool onQtsPool = true;
        std::optional<bool> background;
    };
    QObject receiver;
    WorkerHandOff<Where> handOff(
        &receiver,
        [] {
            return Where{QThreadPool::globalInstance()->contains(QThread::currentThread()),
                         runsAtBackgroundPriority(::gettid())};
        },
        [] {});
    const std::optional<Where> where = handOff.take(true);
    ASSERT_TRUE(where);
    EXPECT_FALSE(where->onQtsPool);
    EXPECT_EQ(where->background, true);
}

// A long card is made of several text blocks, built over turns of the event loop; together they
// hold every item once, in order, each its own paragraph with its link.
TEST(WhatsNewWidgets, ALongCardHoldsEveryItemInOrder) {
    std::string text = "## Fixes\n";
    QStringList expected;
    for (int i = 0; i < 90; ++i) {
        const std::string item = "Fixed the crash number " + std::to_string(i) + " when exporting a ";
        text += "- " + item + "[long document](https://example.com/" + std::to_string(i) + ")\n";
        expected << QString::fromStdString(item + "long document");
    }
    // In a scrolling column, as the section shows it.
    QScrollArea scroll;
    scroll.setWidgetResizable(true);
    auto* shownNotes = new PremiumReleaseNotesWidget(text);
    PremiumReleaseNotesWidget& notes = *shownNotes;
    scroll.setWidget(shownNotes);
    scroll.resize(520, 800);
    scroll.show();
    notes.waitForSections();
    ASSERT_TRUE(notes.isBuilt());
    for (int turn = 0; turn < 5; ++turn) QApplication::processEvents();
    QWidget* card = notes.findChild<QWidget*>("releaseNotes.section.Fixes");
    ASSERT_NE(card, nullptr);
    const auto blocks = card->findChildren<NoteItemsText*>();
    EXPECT_GT(blocks.size(), 1);
    QStringList shown;
    for (NoteItemsText* block : blocks) {
        for (QTextBlock paragraph = block->document()->begin(); paragraph.isValid(); paragraph = paragraph.next())
            shown << paragraph.text();
    }
    EXPECT_EQ(shown, expected);
    QString lastLink;
    for (auto piece = blocks.back()->document()->lastBlock().begin(); !piece.atEnd(); ++piece)
        if (piece.fragment().charFormat().isAnchor()) lastLink = piece.fragment().charFormat().anchorHref();
    EXPECT_EQ(lastLink, "https://example.com/89");
    keep(notes, "structured-release-notes-long.png");
    test::LiveTheme theme;
    theme.set(true);
    const QColor itemText = blocks.front()->palette().color(QPalette::Text);
    EXPECT_GT(itemText.lightness(), 128) << itemText.name().toStdString();  // light text on the dark window
    keep(notes, "structured-release-notes-long-dark.png");
}

// HTML notes on the Original tab read as they were written: inline markup stays on its line with
// its emphasis, and a heading is a bold block of its own above the text that follows it.
TEST(WhatsNewWidgets, HtmlNotesKeepInlineMarkupInlineAndHeadingsApart) {
    struct Line {
        QString text;
        std::vector<QString> bold;
    };
    const auto lines = [](const std::string& html) {
        OriginalNotesWidget notes(html, std::nullopt);
        notes.waitForBlocks();
        std::vector<Line> shown;
        for (NotesTextBlock* block : notes.blocks()) {
            for (QTextBlock paragraph = block->document()->begin(); paragraph.isValid(); paragraph = paragraph.next()) {
                for (const QString& part : paragraph.text().split(QChar::LineSeparator)) {
                    if (!part.trimmed().isEmpty()) shown.push_back({part.trimmed(), {}});
                }
                for (auto piece = paragraph.begin(); !piece.atEnd(); ++piece) {
                    if (piece.fragment().charFormat().fontWeight() >= QFont::Bold && !shown.empty())
                        shown.back().bold.push_back(piece.fragment().text().trimmed());
                }
            }
        }
        return shown;
    };
    const std::vector<Line> item = lines("<ul><li>New <b>dark</b> theme colours</li></ul>");
    ASSERT_EQ(item.size(), 1u);
    EXPECT_EQ(item[0].text, QStringLiteral("\u2022 New dark theme colours"));
    EXPECT_EQ(item[0].bold, std::vector<QString>{QStringLiteral("dark")});

    const std::vector<Line> headed = lines("<h1>Pixel Forge 5.1.3</h1><p>Layers can now be grouped.</p>"
                                           "<h2>Fixes</h2><p>Export <i>keeps</i> <code>.pxf</code> layers.</p>");
    ASSERT_EQ(headed.size(), 4u);
    EXPECT_EQ(headed[0].text, QStringLiteral("Pixel Forge 5.1.3"));
    EXPECT_EQ(headed[0].bold, std::vector<QString>{QStringLiteral("Pixel Forge 5.1.3")});
    EXPECT_EQ(headed[1].text, QStringLiteral("Layers can now be grouped."));
    EXPECT_TRUE(headed[1].bold.empty());
    EXPECT_EQ(headed[2].text, QStringLiteral("Fixes"));
    EXPECT_EQ(headed[2].bold, std::vector<QString>{QStringLiteral("Fixes")});
    EXPECT_EQ(headed[3].text, QStringLiteral("Export keeps .pxf layers."));

    // The section as the detail pane shows it (a picture when asked for).
    SectionHarness h;
    h.autoSummarize = false;
    auto widget = h.make("<h1>Pixel Forge 5.1.3</h1><p>Layers can now be grouped.</p><h2>Improvements</h2>"
                         "<ul><li>New <b>dark</b> theme colours</li><li>Export keeps <code>.pxf</code> layers</li></ul>");
    EXPECT_TRUE(originalNotesText(*widget).contains("New dark theme colours"));
    widget->resize(560, 340);
    widget->show();
    h.settle();
    keep(*widget, "whats-new-html-notes.png");
}

// A long page on the Original tab is cut into text blocks between paragraphs and lines: together
// the blocks hold the page as one document would, every character in order with its font and link,
// and one under the other they look as one label of the page did, pixel for pixel.
TEST(WhatsNewWidgets, ALongOriginalPageHoldsTheWholeTextInOrder) {
    std::string page;
    for (int i = 0; i < 40; ++i)  // paragraphs of three lines
        page += "- Fixed **crash " + std::to_string(i) + "** in `export`\n- See [notes " + std::to_string(i) +
                "](https://example.com/" + std::to_string(i) + ")\n- _the last line_\n\n";
    for (int i = 0; i < 120; ++i)  // one long paragraph
        page += "- Line " + std::to_string(i) + " of a long paragraph with [a link](https://example.com/line/" +
                std::to_string(i) + ")\n";
    OriginalNotesWidget notes(page, std::nullopt);
    notes.waitForBlocks();
    ASSERT_TRUE(notes.isBuilt());
    const std::vector<NotesTextBlock*> blocks = notes.blocks();
    ASSERT_GT(blocks.size(), 3u);

    // The same text in one document, as one label showed it.
    QTextDocument whole;
    whole.setHtml(NotesText::renderedMarkdown(WhatsNewSection::preparedNotesText(page, std::nullopt)));
    struct Character {
        QChar c;
        QString family;
        int weight;
        bool italic;
        QString link;
        bool operator==(const Character&) const = default;
    };
    const auto characters = [](const QTextDocument& document, std::vector<Character>& out) {
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
            for (auto piece = block.begin(); !piece.atEnd(); ++piece) {
                const QTextCharFormat format = piece.fragment().charFormat();
                for (QChar c : piece.fragment().text())
                    out.push_back({c == QChar::LineSeparator ? QChar(u'\n') : c, format.font().family(),
                                   format.font().weight(), format.font().italic(), format.anchorHref()});
            }
            out.push_back({QChar(u'\n'), {}, 0, false, {}});
        }
    };
    std::vector<Character> expected, shown;
    characters(whole, expected);
    for (NotesTextBlock* block : blocks) characters(*block->document(), shown);
    ASSERT_EQ(shown.size(), expected.size());
    EXPECT_TRUE(shown == expected);
    EXPECT_TRUE(std::ranges::any_of(shown, [](const Character& c) { return c.link == "https://example.com/line/119"; }));
    EXPECT_TRUE(std::ranges::any_of(shown, [](const Character& c) { return c.italic; }));

    // The same picture as one label of the page, at the same width, under the fonts the run names
    // (CTest runs this test once more with Noto Sans Mono for monospaced text, whose lines are
    // taller than the others: the page's height for a new width was then estimated short).
    if (const char* monospace = std::getenv("TANDREL_TEST_MONOSPACE")) {
        QFont code(QStringLiteral("monospace"));
        EXPECT_EQ(QFontInfo(code).family(), QString::fromUtf8(monospace));
    }
    const int width = 500;
    NotesText label(WhatsNewSection::preparedNotesText(page, std::nullopt));
    label.resize(width, label.heightForWidth(width));
    notes.resize(width, notes.heightForWidth(width));
    label.show();
    notes.show();
    QApplication::processEvents();
    const QImage before = label.grab().toImage();
    const QImage after = notes.grab().toImage();
    ASSERT_EQ(before.size(), after.size());
    int differing = 0;
    for (int y = 0; y < before.height(); ++y)
        for (int x = 0; x < before.width(); ++x) differing += before.pixel(x, y) != after.pixel(x, y);
    EXPECT_EQ(differing, 0);
}

// Resizing a long page does not lay every block out again in one go: in the resize, only the blocks
// in view are laid out for the new width, when they are drawn; the others follow over later turns
// of the event loop. Once they have, every block has the height its text needs at its width, and
// the column is exactly as high as its blocks.
TEST(WhatsNewWidgets, AResizedLongPageLaysOutTheBlocksInViewFirstAndTheRestLater) {
    std::string page;
    for (int i = 0; i < 400; ++i)
        page += "- Line " + std::to_string(i) + " of a long page, long enough to wrap when the column is narrow, with "
                "[a link](https://example.com/line/" + std::to_string(i) + ")\n";
    QScrollArea scroll;
    scroll.setWidgetResizable(true);
    scroll.resize(640, 400);
    auto* notes = new OriginalNotesWidget(page, std::nullopt);
    scroll.setWidget(notes);
    scroll.show();
    notes->waitForBlocks();
    const std::vector<NotesTextBlock*> blocks = notes->blocks();
    ASSERT_GT(blocks.size(), 10u);
    const auto laidOut = [](NotesTextBlock* block) { return block->document()->textWidth() == block->width(); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::ranges::all_of(blocks, laidOut); }, 20000));

    for (const int width : {900, 500}) {
        scroll.resize(width, 400);
        QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        scroll.viewport()->repaint();
        const QRect view(notes->mapFrom(scroll.viewport(), QPoint(0, 0)), scroll.viewport()->size());
        std::size_t inView = 0, later = 0;
        for (NotesTextBlock* block : blocks) {
            const bool shown = block->geometry().intersects(view);
            if (shown) {
                ++inView;
                EXPECT_TRUE(laidOut(block)) << width;
            } else if (!laidOut(block)) {
                ++later;
            }
        }
        EXPECT_GT(inView, 0u);
        EXPECT_GT(later, blocks.size() / 2) << "blocks out of view laid out in the resize, at " << width;

        ASSERT_TRUE(QTest::qWaitFor([&] {
            return std::ranges::all_of(blocks, laidOut) &&
                   std::ranges::all_of(blocks, [](NotesTextBlock* block) {
                       return block->height() == int(std::ceil(block->document()->size().height()));
                   });
        }, 20000)) << width;
        int total = 0;
        for (NotesTextBlock* block : blocks) total += block->height();
        EXPECT_EQ(notes->height(), total) << width;
        EXPECT_EQ(blocks.front()->width(), scroll.viewport()->width()) << width;
    }
}

TEST(WhatsNewWidgets, ChoosingABranchAsksTheEngineAndTheMenuKeepsTheStoredPin) {
    std::vector<std::optional<VersionBranchSelection>> asked;
    VersionBranchPickerWidget widget([&](const std::optional<VersionBranchSelection>& s) { asked.push_back(s); });
    VersionBranchPicker picker;
    picker.app.installation = test::makeInstallation("5.2", std::nullopt, "com.example.app", "/Applications/App.app", "sparkle");
    picker.app.installation.name = "App";
    picker.canChangeVersionBranch = true;
    widget.setPicker(picker);
    widget.resize(520, widget.sizeHint().height() + 20);
    widget.show();
    QComboBox* menu = widget.menu();
    ASSERT_EQ(menu->count(), 2);
    EXPECT_EQ(menu->currentText(), "Latest version");
    EXPECT_TRUE(menu->isEnabled());
    Q_EMIT menu->activated(1);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (VersionBranchSelection{5, "sparkle"}));
    EXPECT_EQ(menu->currentText(), "Latest version");  // until the engine stores the pin
    keep(widget, "version-branch-picker.png");
}

// A picker is made without a parent and then placed in the detail pane: it never shows itself as
// a window of its own on the way (which would close a menu open in the program), and once placed
// it is shown exactly while its picker is.
TEST(WhatsNewWidgets, APickerIsShownByThePaneItIsPlacedIn) {
    VersionBranchPicker shown;
    shown.app.installation = test::makeInstallation("5.2", std::nullopt, "com.example.app", "/Applications/App.app", "sparkle");
    shown.app.installation.name = "App";
    shown.canChangeVersionBranch = true;
    ASSERT_TRUE(shown.isShown());
    VersionBranchPicker hidden;
    ASSERT_FALSE(hidden.isShown());
    QWidget pane;
    auto* layout = new QVBoxLayout(&pane);
    pane.show();
    for (const VersionBranchPicker* first : std::initializer_list<const VersionBranchPicker*>{&shown, &hidden}) {
        SCOPED_TRACE(first->isShown() ? "shown first" : "hidden first");
        auto* widget = new VersionBranchPickerWidget([](const std::optional<VersionBranchSelection>&) {});
        widget->setPicker(*first);
        EXPECT_FALSE(widget->isVisible());
        layout->addWidget(widget);
        QCoreApplication::sendPostedEvents();  // a child added to a shown widget is shown by a posted call
        EXPECT_EQ(widget->isVisible(), first->isShown());
        for (const VersionBranchPicker* next : std::initializer_list<const VersionBranchPicker*>{&hidden, &shown, first}) {
            SCOPED_TRACE(next->isShown() ? "then shown" : "then hidden");
            widget->setPicker(*next);
            EXPECT_EQ(widget->isVisible(), next->isShown());
        }
        delete widget;
    }
}

}  // namespace
}  // namespace tandrel

namespace tandrel {
namespace {

// The removal's two alerts ask in their text: the confirmation, then (an update started meanwhile)
// the refusal.
TEST(EditionsNote, RemovalAlertsCarryTheirQuestionAsText) {
    test::TempDir dir;
    test::FakeWorkspace workspace;
    FreedesktopTrash trash{dir / "Trash", [] { return 1'700'000'000.0; }};
    bool unfinished = false;
    EditionActions actions{{workspace, trash, [&] { return unfinished; },
                            [] { return std::vector<std::filesystem::path>{}; }, [] {}}};
    const AppWithUpdate row = test::listRow("Tableau 2023.1");
    const AppInstallation newer =
        test::makeInstallation("2024.1.2", std::nullopt, "com.example.tableau", "/Applications/Tableau 2024.1.app");
    EditionsNoteWidget widget(actions, row, newer);
    widget.show();
    ASSERT_TRUE(widget.removeButton()->isEnabled());
    widget.removeButton()->click();
    QApplication::processEvents();
    auto* confirm = widget.findChild<QMessageBox*>(QStringLiteral("editions.removalConfirmation"));
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->text().toStdString(), EditionActions::removalTitle);
    EXPECT_FALSE(confirm->informativeText().isEmpty());

    unfinished = true;
    for (QAbstractButton* button : confirm->buttons())
        if (button->text() == QStringLiteral("Move to Trash")) button->click();
    QApplication::processEvents();
    auto* failure = widget.findChild<QMessageBox*>(QStringLiteral("editions.removalError"));
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->text().toStdString(), EditionActions::failureTitle);
    EXPECT_FALSE(failure->informativeText().isEmpty());
}

}  // namespace
}  // namespace tandrel
