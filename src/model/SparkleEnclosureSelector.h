#pragma once

#include <optional>

#include "model/ArchitectureContext.h"
#include "model/BinarySlices.h"
#include "model/SparkleAppcast.h"

namespace tandrel {

// Chooses the enclosure of an item for this Mac by operating system, architecture, delta flag and
// file type.
namespace SparkleEnclosureSelector {

struct Candidate {
    SparkleEnclosure enclosure;
    std::optional<BinarySlices> slices;  // what the "arch" text names; none without one
};

// Whether an enclosure is meant for macOS: no "os" text, or one that names the Mac.
bool isForMac(const SparkleEnclosure& enclosure);

// Lower is better: an architecture base (universal 0, preferred only 10, none named 20, other
// only 30) plus a file-type rank (dmg 0, pkg/mpkg 1, zip 2, other 3).
int score(const Candidate& candidate, CPUArchitecture preferred);

// None when the item has no full (non-delta) enclosure for macOS.
std::optional<SparkleEnclosure> select(const SparkleAppcastItem& item, CPUArchitecture preferred);

}  // namespace SparkleEnclosureSelector

}  // namespace tandrel
