#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "releasenotes/ReleaseNotesFormatter.h"

namespace tandrel {

// One row of a curated release's highlights on the program's own release screen.
struct TandrelReleaseHighlight {
    std::string id;
    std::string icon;  // a system symbol name
    std::string title;
    std::string detail;

    bool operator==(const TandrelReleaseHighlight&) const = default;
};

// One release of the program as its own release screen shows it: the running release or a newer
// one the self-update found. Pure values; the derived texts are computed anew on every use.
struct TandrelReleaseScreenContent {
    std::string version;  // without a leading "v"
    bool isAvailableUpdate = false;
    std::string notes;

    bool operator==(const TandrelReleaseScreenContent&) const = default;

    // The content for an available update (its tag and notes) or, without a tag, for the
    // installed version; notes missing or blank come from the built-in texts.
    static TandrelReleaseScreenContent make(const std::optional<std::string>& availableVersion,
                                            const std::optional<std::string>& availableNotes,
                                            std::string_view installedVersion);
    // The built-in notes of a curated release ("1.1.33", "1.1.32", "1.1.31"); none for another.
    static std::optional<std::string> composedNotes(std::string_view version);
    // The highlight rows of a curated release, in display order; empty for another.
    static const std::vector<TandrelReleaseHighlight>& highlights(std::string_view version);
    static bool isCurated(std::string_view version);
    // The built-in notes of any version: curated, the two written texts, or the fallback sentence.
    static std::string builtInNotes(std::string_view version);

    std::string headline() const;
    std::string summary() const;
    std::vector<ReleaseNotesBlock> noteBlocks() const;
};

// The maker's website: the download page and the changelog; the About section's other links.
const std::string& tandrelDownloadPageURL();
const std::string& tandrelChangelogURL();
const std::string& tandrelWebsiteURL();
const std::string& tandrelSupportURL();  // a "mailto:" address
const std::string& tandrelHomebrewTapURL();

}  // namespace tandrel
