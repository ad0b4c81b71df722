/*
 * Chooses which download of an appcast item to offer this Mac. Enclosures pass an operating-system
 * filter, gain the slices parsed from their "arch" text, lose any deltas, and are then ordered by
 * score(), lowest first. An item left without candidates yields none.
 */
#include "model/SparkleEnclosureSelector.h"

#include <algorithm>
#include <vector>

#include "base/Text.h"
#include "model/ArtifactArchitecture.h"

namespace tandrel {

namespace {

// Ranks stay below 10, the smallest gap between the bases in score(), so file type decides only
// between candidates of the same architecture class.
int fileTypeRank(const Url& url) {
    const std::string extension = url.lowercasePathExtension();
    if (extension == "dmg") return 0;
    if (extension == "pkg" || extension == "mpkg") return 1;
    if (extension == "zip") return 2;
    return 3;
}

}  // namespace

namespace SparkleEnclosureSelector {

bool isForMac(const SparkleEnclosure& enclosure) {
    if (!enclosure.os || enclosure.os->empty()) return true;
    const std::string os = toLower(*enclosure.os);
    for (std::string_view mark : {"mac", "osx", "macos", "darwin"})
        if (os.find(mark) != std::string::npos) return true;
    return false;
}

// With arm64 preferred, an arm64-only zip scores 10 + 2 = 12 and beats an Intel-only dmg at 30 + 0
// = 30. Slices that name neither architecture keep 20, as if absent.
int score(const Candidate& candidate, CPUArchitecture preferred) {
    int base = 20;
    if (candidate.slices) {
        const bool arm = candidate.slices->arm64;
        const bool intel = candidate.slices->x86_64;
        const bool preferredFlag = preferred == CPUArchitecture::arm64 ? arm : intel;
        const bool otherFlag = preferred == CPUArchitecture::arm64 ? intel : arm;
        if (arm && intel) base = 0;
        else if (preferredFlag) base = 10;
        else if (otherFlag) base = 30;
    }
    return base + fileTypeRank(candidate.enclosure.url);
}

std::optional<SparkleEnclosure> select(const SparkleAppcastItem& item, CPUArchitecture preferred) {
    std::vector<Candidate> candidates;
    for (const SparkleEnclosure& enclosure : item.enclosures)
        if (isForMac(enclosure))
            candidates.push_back(Candidate{enclosure, artifactArchitecture(enclosure.arch)});
    if (candidates.empty()) return std::nullopt;

    // A delta only patches one older version in place: it is never the download of a full update.
    std::erase_if(candidates, [](const Candidate& c) { return c.enclosure.isDelta; });
    if (candidates.empty()) return std::nullopt;

    // Stability matters: equal scores keep appcast order, so the first listed enclosure wins.
    std::ranges::stable_sort(candidates, {}, [preferred](const Candidate& c) { return score(c, preferred); });
    return candidates.front().enclosure;
}

}  // namespace SparkleEnclosureSelector

}  // namespace tandrel
