// The rules of the Homebrew screens as tables: the terminal panel's heights, shortcuts, rows, log
// choice and line styles; the outdated lists' states, selection, guide, context menu, batch
// results and combined view; the brew info view's links, install command and flow layout.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "app/homebrew/BrewInfoPresentation.h"
#include "app/homebrew/HomebrewOutdatedScreenModel.h"
#include "app/homebrew/TerminalPanelModel.h"
#include "base/Files.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace T = TerminalPanelModel;
namespace O = HomebrewOutdatedScreenModel;
using Kind = HomebrewOutdatedKind;

BrewJob job(BrewJobType type, std::vector<std::string> targets, BrewJobStatus status,
            std::optional<std::string> detail = std::nullopt) {
    BrewJob j = BrewJob::queued(type, std::move(targets), "x", 0);
    j.status = status;
    j.outcomeDetail = std::move(detail);
    return j;
}

HomebrewOutdatedItem item(std::string name) {
    HomebrewOutdatedItem i;
    i.name = std::move(name);
    return i;
}

TEST(TerminalPanelModel, HeightRules) {
    struct Case {
        double saved, maximum, effective, grown, shrunk;
    };
    const Case cases[] = {
        {250, 100, 180, 180, 180},
        {120, 600, 180, 220, 180},
        {900, 500, 500, 500, 460},
        {250, 600, 250, 290, 210},
        {std::numeric_limits<double>::quiet_NaN(), 600, 250, 290, 210},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(T::effectiveHeight(c.saved, c.maximum), c.effective) << c.saved;
        EXPECT_EQ(T::grownHeight(c.saved, c.maximum), c.grown) << c.saved;
        EXPECT_EQ(T::shrunkHeight(c.saved, c.maximum), c.shrunk) << c.saved;
    }
    EXPECT_EQ(T::draggedHeight(250, -100, 600), 350);
    EXPECT_EQ(T::draggedHeight(250, 300, 600), 180);
    EXPECT_EQ(T::resizedLogLine(350.7), "Terminal panel resized to 350 points");
}

TEST(TerminalPanelModel, ShortcutSetTable) {
    const BrewJob running = job(BrewJobType::upgradeCask, {"a"}, BrewJobStatus::running);
    const BrewJob permission = job(BrewJobType::upgradeCask, {"b"}, BrewJobStatus::needsPermission);
    const BrewJob done = job(BrewJobType::upgradeCask, {"c"}, BrewJobStatus::success);
    const std::vector<BrewJob> jobs = {running, permission, done};
    using Ids = std::set<std::string>;
    const Ids base = {"minimizeTerminal", "growTerminal", "shrinkTerminal", "copyLog", "autoScroll"};
    auto with = [&](Ids extra) {
        Ids ids = base;
        ids.insert(extra.begin(), extra.end());
        return ids;
    };
    struct Case {
        std::vector<BrewJob> jobs;
        std::optional<Uuid> selected;
        bool minimized;
        Ids ids;
    };
    const Case cases[] = {
        {jobs, running.id, false, with({"nextJob", "cancelJob", "clearJobs"})},
        {jobs, permission.id, false, with({"previousJob", "nextJob", "cancelJob", "clearJobs"})},
        {jobs, done.id, false, with({"previousJob", "clearJobs"})},
        {jobs, Uuid::random(), false, with({"nextJob", "clearJobs"})},
        {{running}, running.id, false, with({"cancelJob"})},
        {jobs, done.id, true, {"minimizeTerminal", "clearJobs"}},
        {{running}, std::nullopt, true, {"minimizeTerminal"}},
    };
    for (const Case& c : cases) EXPECT_EQ(T::shortcutSet(c.jobs, c.selected, c.minimized).ids, c.ids);
    EXPECT_EQ(T::shortcutSet(jobs, Uuid::random(), false).nextPosition, 1u);  // no match: the second job
}

TEST(TerminalPanelModel, JobRowsTable) {
    struct Case {
        BrewJob job;
        std::string symbol;
        T::JobRow::Tone tone;
        std::string targets;
    };
    using Tone = T::JobRow::Tone;
    const Case cases[] = {
        {job(BrewJobType::upgradeCask, {"a", "b"}, BrewJobStatus::queued), "clock", Tone::secondary, "a, b"},
        {job(BrewJobType::upgradeFormula, {"abcdefghijklmnopqrstuvwxy"}, BrewJobStatus::running),
         "arrow.triangle.2.circlepath", Tone::blue, "abcdefghijklmnopqrstuvwxy"},
        {job(BrewJobType::custom, {"abcdefghijklmnopqrstuvwxyz"}, BrewJobStatus::success), "checkmark.circle.fill",
         Tone::green, "...bcdefghijklmnopqrstuvwxyz"},
        {job(BrewJobType::upgradeCask, {}, BrewJobStatus::failed, "Interrupted — installation could not be verified."),
         "questionmark.circle", Tone::secondary, ""},
        {job(BrewJobType::upgradeCask, {"x"}, BrewJobStatus::failed), "exclamationmark.triangle.fill", Tone::red, "x"},
        {job(BrewJobType::adoptCask, {"x"}, BrewJobStatus::skipped), "arrow.turn.up.right", Tone::secondary, "x"},
    };
    for (const Case& c : cases) {
        const auto row = T::jobRow(c.job, std::nullopt, std::nullopt);
        EXPECT_EQ(row.symbol, c.symbol);
        EXPECT_EQ(row.tone, c.tone);
        EXPECT_EQ(row.targets, c.targets);
        EXPECT_EQ(row.showsProgress, c.job.status == BrewJobStatus::running);
        EXPECT_FALSE(row.isActive);
    }
    const BrewJob a = job(BrewJobType::upgradeCask, {"a"}, BrewJobStatus::running);
    EXPECT_TRUE(T::jobRow(a, std::nullopt, a.id).isActive);   // nothing selected: the running job
    EXPECT_FALSE(T::jobRow(a, Uuid::random(), a.id).isActive);  // a selection (even a vanished one) wins
    EXPECT_EQ(T::jobRow(a, a.id, std::nullopt).title, "Upgrade Cask");
}

TEST(TerminalPanelModel, WhichLogIsShownAndHowItsLinesLook) {
    const BrewJob newest = job(BrewJobType::upgradeCask, {"a"}, BrewJobStatus::success);
    const BrewJob running = job(BrewJobType::upgradeCask, {"b"}, BrewJobStatus::running);
    const std::vector<BrewJob> jobs = {newest, running};
    EXPECT_EQ(T::jobToShow(jobs, running.id, std::nullopt)->id, running.id);
    EXPECT_EQ(T::jobToShow(jobs, Uuid::random(), running.id)->id, running.id);
    EXPECT_EQ(T::jobToShow(jobs, Uuid::random(), std::nullopt)->id, newest.id);
    EXPECT_FALSE(T::jobToShow({}, newest.id, std::nullopt));
    EXPECT_EQ(T::initialSelection(jobs, std::nullopt, std::nullopt, running.id), running.id);
    EXPECT_EQ(T::initialSelection(jobs, std::nullopt, std::nullopt, std::nullopt), newest.id);
    EXPECT_EQ(T::initialSelection({}, std::nullopt, std::nullopt, std::nullopt), std::nullopt);

    struct Case {
        std::string_view line;
        LogLevel level;
        std::string shown;
    };
    const Case cases[] = {
        {"\u26A0\uFE0F Warning: y", LogLevel::warning, "Warning: y"},
        {"\u26A0 warning: z", LogLevel::warning, "warning: z"},
        {"==> Upgrading wget", LogLevel::info, "==> Upgrading wget"},
        {"Error: x", LogLevel::error, "Error: x"},
        {"fatal: no", LogLevel::error, "fatal: no"},
        {"plain output", LogLevel::debug, "plain output"},
    };
    for (const Case& c : cases) {
        const auto line = T::styledLogLine(c.line);
        EXPECT_EQ(line.level, c.level) << c.line;
        EXPECT_EQ(line.text, c.shown) << c.line;
    }
    EXPECT_EQ(T::styledLogLines("a\nb\n").size(), 3u);
    EXPECT_EQ(T::styledLogLines("").size(), 1u);
}

TEST(TerminalPanelModel, TheLogIsReadWholeAndRedacted) {
    test::TempDir dir;
    const BrewJob j = job(BrewJobType::upgradeCask, {"a"}, BrewJobStatus::running);
    EXPECT_EQ(T::readJobLog(dir.path(), j), "");  // not written yet
    ASSERT_TRUE(atomicWrite(dir / j.logFileName, "==> fetching https://user:hunter2@example.com/x\n"));
    const std::string text = T::readJobLog(dir.path(), j);
    EXPECT_NE(text.find("==> fetching"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    ASSERT_TRUE(atomicWrite(dir / j.logFileName, std::string("\xff\xfe")));
    EXPECT_EQ(T::readJobLog(dir.path(), j), "");

    // The growing log: each read redacts what was added, and a rewritten file is read afresh.
    T::LogReader reader;
    ASSERT_TRUE(atomicWrite(dir / j.logFileName, "one\ntwo https://u:secret1@example.com/a"));
    const std::string first = reader.read(dir.path(), j);
    EXPECT_EQ(first.find("secret1"), std::string::npos);
    ASSERT_TRUE(atomicWrite(dir / j.logFileName, "one\ntwo https://u:secret1@example.com/a\nthree token=ghp_abcdefghijklmnopqrstuvwxyz0123456789\n"));
    const std::string second = reader.read(dir.path(), j);
    EXPECT_EQ(second, T::readJobLog(dir.path(), j));
    EXPECT_TRUE(second.starts_with("one\n"));
    ASSERT_TRUE(atomicWrite(dir / j.logFileName, "rewritten\n"));
    EXPECT_EQ(reader.read(dir.path(), j), "rewritten\n");
}

TEST(TerminalPanelModel, EveryStatusSymbolHasItsOwnTextStandIn) {
    std::set<std::string> glyphs;
    for (const char* symbol : {"clock", "arrow.triangle.2.circlepath", "checkmark.circle.fill",
                               "exclamationmark.triangle.fill", "questionmark.circle", "lock.fill", "xmark.circle",
                               "arrow.turn.up.right"})
        glyphs.insert(T::statusGlyph(symbol));
    EXPECT_EQ(glyphs.size(), 8u);
    EXPECT_FALSE(glyphs.contains(""));
}

TEST(HomebrewOutdatedScreenModel, SelectionShortcutsActOnTheSelectedPackagesAndInfoBodyOrder) {
    std::vector<std::string> upgraded, copied;
    const O::ItemsAction upgrade = [&](const auto& items) { for (const auto& i : items) upgraded.push_back(i.name); };
    const O::ItemsAction copy = [&](const auto& items) { for (const auto& i : items) copied.push_back(i.name); };
    EXPECT_FALSE(O::selectionShortcutActions({}, upgrade, copy));
    const auto set = O::selectionShortcutActions({item("a"), item("b")}, upgrade, copy);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->labels.at("updateSelected"), "Upgrade Selected Packages");
    EXPECT_TRUE(set->run("updateSelected"));
    EXPECT_TRUE(set->run("copyName"));
    EXPECT_EQ(upgraded, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(copied, (std::vector<std::string>{"a", "b"}));
    // A running load hides an older text or error; a text wins over an error.
    EXPECT_EQ(O::infoBody(true, true, true), O::InfoBody::loading);
    EXPECT_EQ(O::infoBody(false, true, true), O::InfoBody::info);
    EXPECT_EQ(O::infoBody(false, false, true), O::InfoBody::error);
    EXPECT_EQ(O::infoBody(false, false, false), O::InfoBody::nothing);
}

TEST(HomebrewOutdatedScreenModel, ListStatesAndBusyPackages) {
    using S = O::ListState;
    struct Case {
        bool loading, items, error, visible;
        S state;
    };
    for (const Case& c : std::vector<Case>{{true, false, false, false, S::loading},
                                           {true, true, false, true, S::list},
                                           {false, false, true, false, S::error},
                                           {false, true, true, true, S::list},
                                           {false, true, false, false, S::empty},
                                           {false, false, false, false, S::empty}})
        EXPECT_EQ(O::listState(c.loading, c.items, c.error, c.visible), c.state);

    const std::vector<HomebrewOutdatedItem> visible = {item("a"), item("b"), item("c")};
    const BrewJob open = job(BrewJobType::upgradeFormula, {"b"}, BrewJobStatus::queued);
    const BrewJob cask = job(BrewJobType::upgradeCask, {"c"}, BrewJobStatus::running);
    const BrewJob allFormulae = job(BrewJobType::upgradeAllFormulae, {}, BrewJobStatus::queued);
    const BrewJob finishedButActive = job(BrewJobType::upgradeFormula, {"c"}, BrewJobStatus::success);
    EXPECT_EQ(O::busyPackageNames(visible, Kind::formula, {{Kind::formula, "a"}}, {open, cask}, std::nullopt),
              (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(O::busyPackageNames(visible, Kind::formula, {}, {allFormulae}, std::nullopt),
              (std::set<std::string>{"a", "b", "c"}));
    EXPECT_EQ(O::busyPackageNames(visible, Kind::formula, {}, {finishedButActive}, finishedButActive.id),
              std::set<std::string>{"c"});
    EXPECT_EQ(O::selectAll(visible, {"b"}), (std::set<std::string>{"a", "c"}));
    EXPECT_EQ(O::selectedItems(visible, {"c", "a", "gone"}).size(), 2u);
}

TEST(HomebrewOutdatedScreenModel, SelectionGuideOpensOnlyWhenEveryConditionHolds) {
    const O::GuideConditions ready{false, true, 2, false, false, false, false};
    EXPECT_TRUE(O::shouldShowSelectionGuide(ready));
    std::vector<O::GuideConditions> blocked(7, ready);
    blocked[0].hasSeenSelectionGuide = true;
    blocked[1].hasCompletedOnboarding = false;
    blocked[2].visibleItems = 1;
    blocked[3].isLoading = true;
    blocked[4].anyPreparing = true;
    blocked[5].anyOpenJob = true;
    blocked[6].anySheetShown = true;
    for (std::size_t i = 0; i < blocked.size(); ++i) EXPECT_FALSE(O::shouldShowSelectionGuide(blocked[i])) << i;
}

TEST(HomebrewOutdatedScreenModel, ContextMenuActsOnTheSelectionOrTheRow) {
    const std::vector<HomebrewOutdatedItem> all = {item("a"), item("b"), item("c"), item("d")};
    auto menu = O::contextMenu(item("b"), {"a", "b", "c"}, all, {});
    EXPECT_EQ(menu.upgradeTitle, "Upgrade Selected (3)");
    EXPECT_EQ(menu.copyTitle, "Copy names");
    EXPECT_EQ(O::copiedNames(menu.targets), "a\nb\nc");
    menu = O::contextMenu(item("d"), {"a", "b", "c"}, all, {});
    EXPECT_EQ(menu.upgradeTitle, "Upgrade");
    EXPECT_EQ(menu.copyTitle, "Copy name");
    // A search hides b: the selection is pruned to the visible packages, so a acts on two.
    const std::vector<HomebrewOutdatedItem> visible = {item("a"), item("c"), item("d")};
    const auto pruned = HomebrewUpgradeCoordinator::prunedSelection({"a", "b", "c"}, visible, {});
    EXPECT_EQ(O::contextMenu(item("a"), pruned, visible, {}).targets.size(), 2u);
    EXPECT_FALSE(O::contextMenu(item("a"), pruned, visible, {"a", "c"}).upgradeEnabled);
}

TEST(HomebrewOutdatedScreenModel, BatchResultRowsTable) {
    using A = O::ResultRow::Action;
    auto withFollowUp = [](BrewJob j, BrewJobFollowUp f) {
        j.followUp = f;
        return j;
    };
    struct Case {
        BrewJob job;
        std::string symbol, label;
        bool green;
        A action;
    };
    const Case cases[] = {
        {withFollowUp(job(BrewJobType::upgradeCask, {"a"}, BrewJobStatus::skipped), BrewJobFollowUp::none),
         "arrow.turn.up.right", "Up to Date", false, A::none},
        {withFollowUp(job(BrewJobType::upgradeCask, {"a"}, BrewJobStatus::failed), BrewJobFollowUp::apps),
         "exclamationmark.triangle.fill", "Needs attention", false, A::openApps},
        {job(BrewJobType::upgradeAllFormulae, {"a", "b"}, BrewJobStatus::failed), "exclamationmark.triangle.fill",
         "Needs attention", false, A::none},
        {job(BrewJobType::upgradeCask, {"a"}, BrewJobStatus::needsPermission), "lock.fill", "Needs attention", false,
         A::cancel},
        {withFollowUp(job(BrewJobType::upgradeFormula, {"a"}, BrewJobStatus::success), BrewJobFollowUp::none),
         "checkmark.circle.fill", "Updated", true, A::none},
        {withFollowUp(job(BrewJobType::upgradeCask, {"a"}, BrewJobStatus::skipped), BrewJobFollowUp::instructions),
         "arrow.turn.up.right", "Needs attention", false, A::openInstructions},
        {job(BrewJobType::upgradeCask, {"a"}, BrewJobStatus::cancelled), "xmark.circle", "Cancelled", false, A::retry},
    };
    for (const Case& c : cases) {
        const auto row = O::resultRow(c.job, {}, false);
        EXPECT_EQ(row.symbol, c.symbol) << c.label;
        EXPECT_EQ(row.label, c.label);
        EXPECT_EQ(row.green, c.green) << c.label;
        EXPECT_EQ(row.action, c.action) << c.label;
    }
    const BrewJob cancelled = job(BrewJobType::upgradeCask, {"a"}, BrewJobStatus::cancelled);
    EXPECT_FALSE(O::resultRow(cancelled, {{Kind::cask, "a"}}, false).actionEnabled);
    EXPECT_FALSE(O::resultRow(cancelled, {}, true).actionEnabled);
    EXPECT_TRUE(O::resultRow(cancelled, {{Kind::formula, "a"}}, false).actionEnabled);
}

TEST(HomebrewOutdatedScreenModel, CombinedViewStatesTable) {
    using S = O::CombinedState;
    struct Case {
        O::CombinedInputs in;
        S state;
    };
    const std::string fail = "Failed to fetch outdated formulae: x";
    const Case cases[] = {
        {{}, S::allCaughtUp},
        {{true, false, {}, {}, 0, 0, false, false}, S::loading},
        {{false, true, {}, {}, 0, 0, false, false}, S::loading},
        {{true, false, {}, {}, 3, 0, false, false}, S::formulaeOnly},
        {{false, false, fail, "casks failed", 0, 0, false, false}, S::error},
        {{false, false, {}, "casks failed", 2, 0, false, false}, S::formulaeOnly},
        {{false, false, {}, {}, 0, 0, false, true}, S::casksOnly},
        {{false, false, {}, {}, 0, 1, true, false}, S::bothKinds},
        {{false, false, {}, {}, 4, 2, false, false}, S::bothKinds},
    };
    for (const Case& c : cases) EXPECT_EQ(O::combinedState(c.in), c.state);
    EXPECT_EQ(O::combinedError({false, false, fail, "casks failed", 0, 0, false, false}), fail);
}

TEST(BrewInfoPresentation, LinksOpenOnlyWebAddresses) {
    const std::string raw =
        "==> foo: stable 1.2.3 (bottled)\nA tool\nhttps://foo.example/\nLicense: MIT\n"
        "From: file:///etc/passwd\n==> Dependencies\nRequired: b, c\n";
    const auto p = BrewInfoPresentation::make("foo", "cask", raw);
    ASSERT_TRUE(p.homepage);
    EXPECT_EQ(p.homepage->absoluteString(), "https://foo.example/");
    EXPECT_EQ(p.sourceText, "file:///etc/passwd");
    EXPECT_FALSE(p.sourceLink);  // shown, never opened
    EXPECT_EQ(p.installCommand(), "brew install --cask foo");
    EXPECT_EQ(p.dependenciesTitle, "Dependencies (2)");

    struct Case {
        std::string_view text;
        bool linked;
    };
    for (const Case& c : std::vector<Case>{{"https://a.example/x", true},
                                           {"HTTP://a.example/", true},
                                           {"file:///etc/passwd", false},
                                           {"javascript:alert(1)", false},
                                           {"x-app://open", false},
                                           {"not a url", false}})
        EXPECT_EQ(BrewInfoPresentation::webLink(c.text).has_value(), c.linked) << c.text;

    EXPECT_EQ(BrewInfoPresentation::packagePage("cask", "foo")->absoluteString(), "https://formulae.brew.sh/cask/foo");
    EXPECT_EQ(BrewInfoPresentation::packagePage("formula", "a b/c")->absoluteString(),
              "https://formulae.brew.sh/formula/a%20b%2Fc");
    EXPECT_EQ(BrewInfoPresentation::make("x; rm -rf ~", "formula", "").installCommand(),
              "brew install --formula 'x; rm -rf ~'");
    const auto noPills = BrewInfoPresentation::make("foo", "formula", "==> foo\nInstalled\n");
    EXPECT_TRUE(noPills.pills.empty());
}

TEST(FlowLayout, ArithmeticTable) {
    const FlowLayout flow{6};
    using S = FlowLayout::Size;
    using P = FlowLayout::Point;
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(flow.sizeThatFits(std::nullopt, {}), (S{inf, 0}));
    EXPECT_EQ(flow.sizeThatFits(100, {}), (S{100, 0}));
    EXPECT_EQ(flow.sizeThatFits(std::nullopt, {{50, 10}, {50, 20}, {500, 5}}), (S{inf, 20}));
    // 40 + 6 + 54 = 100 lands exactly on the width: same line.
    EXPECT_EQ(flow.sizeThatFits(100, {{40, 10}, {54, 12}}), (S{100, 12}));
    EXPECT_EQ(flow.place(0, 0, 100, {{40, 10}, {54, 12}}), (std::vector<P>{{0, 0}, {46, 0}}));
    // A child wider than the line sits alone, and the next one starts a new line.
    EXPECT_EQ(flow.place(10, 5, 110, {{30, 10}, {200, 8}, {20, 4}}), (std::vector<P>{{10, 5}, {10, 21}, {10, 35}}));
    EXPECT_EQ(flow.sizeThatFits(100, {{30, 10}, {200, 8}, {20, 4}}), (S{100, 10 + 6 + 8 + 6 + 4}));
}

}  // namespace
}  // namespace tandrel
