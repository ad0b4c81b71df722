/*
 * Supplies the texts of the release screen, from notes published with an update or from texts
 * built into the program. make() normalizes the version and settles the notes once; headline(),
 * summary() and noteBlocks() then derive their parts from those two fields on each call. Versions
 * with a curated entry take their headline and summary from the table, and others take them from
 * the parsed notes or a fixed sentence. The functions at the end build the publisher's links from
 * the build settings.
 */
#include "app/about/TandrelReleaseScreenContent.h"

#include <array>

#include "base/Regex.h"
#include "base/Text.h"

// The publisher's addresses are settings of the build (see CMakeLists.txt).
#ifndef TANDREL_WEBSITE_URL
#define TANDREL_WEBSITE_URL "https://www.tandrel.invalid"
#endif
#ifndef TANDREL_SUPPORT_URL
#define TANDREL_SUPPORT_URL "mailto:support@tandrel.invalid"
#endif
#ifndef TANDREL_HOMEBREW_TAP_URL
#define TANDREL_HOMEBREW_TAP_URL "https://github.com/tandrel/homebrew-tap"
#endif

namespace tandrel {

namespace {

// The views refer to string literals, which live as long as the program, so an entry can be passed
// around by pointer without copying its texts.
struct CuratedRelease {
    std::string_view version;
    std::string_view headline;
    std::string_view summary;
    std::vector<TandrelReleaseHighlight> highlights;
};

// The table is built on the first call and lives until the program ends, which keeps the pointers
// from curated() and the references from highlights() valid. The array size is part of the type,
// so adding a release means changing the 3 in both places.
const std::array<CuratedRelease, 3>& curatedReleases() {
    static const std::array<CuratedRelease, 3> releases{{
        {"1.1.33",
         "Pick your updates.",
         "Choose a few Homebrew packages, upgrade them together, and follow every result.",
         {
             {"selection", "checklist", "A few packages. One upgrade.",
              "Select formulae or casks with Ctrl-click, Shift-click, or checkboxes, then upgrade just that selection. "
              "Required dependencies may also update."},
             {"quick", "cursorarrow.click", "Go straight to Upgrade",
              "Upgrade from a package row or its right-click menu without waiting for details or a changelog. A short "
              "guide shows you how to select packages."},
             {"terminal", "terminal", "Progress that makes sense",
              "See results for every package, revisit its logs, and retry items that need attention. Normal Homebrew "
              "progress no longer looks like a warning."},
             {"helper", "checkmark.shield", "A helper you can rely on",
              "Fixes helper lookup and registration during setup and repair, including the issue reported on newer systems. "
              "Working registrations and pending approvals are preserved."},
             {"branches", "arrow.triangle.branch", "Stay on the version branch you need",
              "Choose a version branch for supported Sparkle and GitHub apps. A check that times out is shown as "
              "unverified, not up to date."},
             {"onboarding", "sparkles", "A clearer first run",
              "Start with real scan results and guidance for your first update."},
         }},
        {"1.1.32",
         "Better updates. Fewer interruptions.",
         "Safer app cleanup, clearer update checks, and a smoother path to the latest version.",
         {
             {"cleanup", "dock.rectangle", "Your desktop stays where it belongs",
              "Update cleanup closes only processes inside the app being updated, protecting the desktop and unrelated "
              "apps."},
             {"helper", "checkmark.shield", "A more dependable update helper",
              "Helper checks work together, preserve a pending system approval, and handle verified older helpers before "
              "an update begins."},
             {"builds", "arrow.up.circle", "Small version changes count, too",
              "Google Drive updates can be recognized by their build number. Unclear version information is reported "
              "instead of appearing up to date."},
             {"logi", "computermouse", "The right route for Logi Options+",
              "Choose Update in Logi Options+ to use Logitech\u2019s updater. Finish with Install and Relaunch there, "
              "then scan again in Tandrel."},
             {"notes", "sparkles", "One place for What\u2019s New",
              "The menu and automatic popup share the same release presentation, with formatted notes and one menu "
              "entry."},
         }},
        {"1.1.31",
         "Less clicking. More you.",
         "Shortcuts that fit your hands. A workspace that fits your day.",
         {
             {"shortcuts", "keyboard", "Your shortcuts. Your rules.",
              "Record your own combinations in Preferences \u2192 Keyboard Shortcuts. Live key previews and conflict "
              "checks help you get them right."},
             {"terminal", "rectangle.bottomthird.inset.filled", "A terminal that fits your flow",
              "Drag to resize, minimize to a quiet bottom bar, and pick up where you left off. Tandrel remembers your "
              "layout."},
             {"results", "checkmark.circle", "Update results you can understand",
              "Verified Homebrew installs stay successful when a later cleanup step fails. Interrupted jobs are "
              "checked against what\u2019s actually installed."},
             {"scan", "arrow.clockwise", "All caught up? Check again anytime.",
              "A discreet Scan for Updates button keeps a fresh check one click away in Apps and Command Line."},
             {"diagnostics", "text.alignleft", "Better details when you need them",
              "Clearer logs follow scans, installs, cancellations, and recovery. Diagnostic exports now include "
              "terminal job logs."},
         }},
    }};
    return releases;
}

// The match is exact, so callers pass the version without its "v" prefix, as make() stores it:
// "1.1.33" finds an entry and "v1.1.33" gives null.
const CuratedRelease* curated(std::string_view version) {
    for (const auto& release : curatedReleases())
        if (release.version == version) return &release;
    return nullptr;
}

// This version has no table entry, so its text opens with a heading followed by a short paragraph,
// the shape headline() and summary() look for.
constexpr std::string_view notes1134 =
    "# EA app updates, fixed.\n"
    "\n"
    "Update EA app directly in Tandrel when Homebrew provides its full package installer.\n"
    "\n"
    "- EA package updates now offer Upgrade instead of instructions to use the EA updater.\n"
    "- Improved detection of apps packaged directly inside an installer payload.\n"
    "- Existing signature, publisher, and installed-version verification remain in place.\n"
    "\n"
    "No manual reinstallation of Tandrel is required for this release.";

// Kept as one finished text because 1.1.30 has no table entry from which composedNotes() could
// build it.
constexpr std::string_view notes1130 =
    "More dependable updates. A cleaner workspace.\n"
    "\n"
    "**Reliable self-updates**\n"
    "Installation stays responsive and stops with a clear error if a step takes too long. Recovery copies no longer "
    "block your next update.\n"
    "\n"
    "**Safer recovery**\n"
    "If installation or relaunch cannot finish, Tandrel restores the previous version when possible and keeps a "
    "recovery copy if it needs your attention.\n"
    "\n"
    "**A quieter toolbar**\n"
    "Update controls stay hidden when the selected Apps or Command Line update list is empty.\n"
    "\n"
    "**What\u2019s New, in Tandrel**\n"
    "Review release highlights here whenever an update is available. Reopen this screen from the Tandrel menu or "
    "About.";

// Used for any version without a text of its own, including an empty one.
constexpr std::string_view fallbackNotes = "Read the full release notes on the Tandrel website.";

// The text after the first "## What’s new" in any letter case, trimmed; the text itself without it.
std::string afterWhatsNewHeading(const std::string& notes) {
    // The pattern holds the typographic apostrophe, so a heading typed with a straight one is not
    // found. It is built once and reused by later calls.
    static const Regex heading = Regex::fromLiteral("## What\u2019s new", RegexOptions{.caseInsensitive = true});
    const auto match = heading.firstMatch(notes);
    if (!match) return notes;
    // The heading and everything before it are dropped: an introduction, the heading and then "-
    // Fix" leave just "- Fix".
    return trimWhitespace(std::string_view(notes).substr(match->end));
}

}  // namespace

// True only for the three versions in the table; 1.1.30 and 1.1.34 have built-in notes but no
// headline, summary or highlights there.
bool TandrelReleaseScreenContent::isCurated(std::string_view version) { return curated(version) != nullptr; }

const std::vector<TandrelReleaseHighlight>& TandrelReleaseScreenContent::highlights(std::string_view version) {
    // The function returns a reference, so the empty result needs an object that outlives the
    // call.
    static const std::vector<TandrelReleaseHighlight> none;
    const CuratedRelease* release = curated(version);
    return release ? release->highlights : none;
}

std::optional<std::string> TandrelReleaseScreenContent::composedNotes(std::string_view version) {
    const CuratedRelease* release = curated(version);
    if (!release) return std::nullopt;
    std::vector<std::string> items{std::string(release->headline), std::string(release->summary)};
    // Each highlight becomes a bold title line with its detail directly below. For 1.1.33 the
    // headline, the summary and six highlights make eight items, which the join separates with
    // blank lines.
    for (const auto& row : release->highlights) items.push_back("**" + row.title + "**\n" + row.detail);
    return joinedText(items, "\n\n");
}

std::string TandrelReleaseScreenContent::builtInNotes(std::string_view version) {
    if (version == "1.1.34") return std::string(notes1134);
    // The optional is empty for versions outside the table, which lets the search go on to the
    // 1.1.30 text and finally the fallback.
    if (auto composed = composedNotes(version)) return *composed;
    if (version == "1.1.30") return std::string(notes1130);
    return std::string(fallbackNotes);
}

// The available version takes precedence over the installed one, and the "v" prefix is removed
// before any lookup, so tag "v1.1.33" reaches the table as "1.1.33". Popup requests compare and
// record this normalized form.
TandrelReleaseScreenContent TandrelReleaseScreenContent::make(const std::optional<std::string>& availableVersion,
                                                              const std::optional<std::string>& availableNotes,
                                                              std::string_view installedVersion) {
    TandrelReleaseScreenContent content;
    content.version = availableVersion ? *availableVersion : std::string(installedVersion);
    // One leading "v" or "V" only: a doubled prefix keeps its second letter.
    if (!content.version.empty() && (content.version[0] == 'v' || content.version[0] == 'V'))
        content.version.erase(0, 1);
    // Depends on whether a version was passed, not on its text or on a comparison with the
    // installed version; the caller decides whether it is newer.
    content.isAvailableUpdate = availableVersion.has_value();
    // Published notes count only together with an available version. Missing or blank ones, such
    // as a lone line break, lead to the built-in notes below.
    if (availableVersion && availableNotes) {
        std::string trimmed = trimWhitespace(*availableNotes);
        if (!trimmed.empty()) {
            // The check sees the version without its prefix, so "v1.1.30" qualifies too. Other
            // versions keep their trimmed notes whole, even if they contain that heading.
            content.notes = content.version == "1.1.30" ? afterWhatsNewHeading(trimmed) : std::move(trimmed);
            return content;
        }
    }
    content.notes = builtInNotes(content.version);
    return content;
}

std::string TandrelReleaseScreenContent::headline() const {
    if (const CuratedRelease* release = curated(version)) return std::string(release->headline);
    // Without a table entry, a heading serves as headline only if it is the first block and at
    // most 100 graphemes long. Graphemes are what a reader sees as characters, so a typographic
    // apostrophe counts as one although it takes three bytes in UTF-8.
    const auto blocks = ReleaseNotesFormatter::blocks(notes);
    if (!blocks.empty() && blocks.front().kind == ReleaseNotesBlock::Kind::heading &&
        graphemeCount(blocks.front().text) <= 100)
        return blocks.front().text;
    return isAvailableUpdate ? "A fresh update is ready." : "Inside this release.";
}

std::string TandrelReleaseScreenContent::summary() const {
    if (const CuratedRelease* release = curated(version)) return std::string(release->summary);
    const auto blocks = ReleaseNotesFormatter::blocks(notes);
    // Both conditions on the order matter: a heading followed directly by a list has no summary of
    // its own. A paragraph of 180 graphemes is still taken, and one of 181 gives way to the
    // sentence below, which names the version.
    if (blocks.size() >= 2 && blocks[0].kind == ReleaseNotesBlock::Kind::heading &&
        blocks[1].kind == ReleaseNotesBlock::Kind::paragraph && graphemeCount(blocks[1].text) <= 180)
        return blocks[1].text;
    return "Explore the improvements in Tandrel " + version + ".";
}

// Returns the notes without the opening that the screen already shows as headline and summary, so
// neither appears twice. Curated versions keep every block.
std::vector<ReleaseNotesBlock> TandrelReleaseScreenContent::noteBlocks() const {
    auto blocks = ReleaseNotesFormatter::blocks(notes);
    if (isCurated(version)) return blocks;
    // Comparing with headline() keeps a heading that was too long to be used: for one of 120
    // graphemes headline() returns the fixed sentence, the texts differ, and the heading stays in
    // the notes.
    if (blocks.empty() || blocks.front().kind != ReleaseNotesBlock::Kind::heading || blocks.front().text != headline())
        return blocks;
    blocks.erase(blocks.begin());
    // The former second block is now at the front. summary() parses the notes afresh, so the
    // heading just erased from this copy does not affect its answer. With a heading, a short
    // paragraph and a list, only the list remains.
    if (!blocks.empty() && blocks.front().kind == ReleaseNotesBlock::Kind::paragraph && blocks.front().text == summary())
        blocks.erase(blocks.begin());
    return blocks;
}

const std::string& tandrelDownloadPageURL() {
    // The path brings its own leading slash, so the website setting must not end in one, or the
    // link gets a double slash. The string is built on the first call, and the returned reference
    // stays valid until the program ends.
    static const std::string url = std::string(TANDREL_WEBSITE_URL) + "/download/";
    return url;
}

const std::string& tandrelChangelogURL() {
    static const std::string url = std::string(TANDREL_WEBSITE_URL) + "/changelog/";
    return url;
}

const std::string& tandrelWebsiteURL() {
    // The closing slash is added here because the setting is kept without it for the two page
    // links above.
    static const std::string url = std::string(TANDREL_WEBSITE_URL) + "/";
    return url;
}

const std::string& tandrelSupportURL() {
    // The support and tap settings are complete links and are used exactly as the build defines
    // them.
    static const std::string url = TANDREL_SUPPORT_URL;
    return url;
}

const std::string& tandrelHomebrewTapURL() {
    static const std::string url = TANDREL_HOMEBREW_TAP_URL;
    return url;
}

}  // namespace tandrel
