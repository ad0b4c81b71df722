/*
 * Checks how the selector picks one enclosure of a feed item for a given processor. Small builders
 * turn short literals into enclosures, the score is checked alone against fixed numbers, and then
 * a table of feeds goes through the whole selection once per processor. The lowest score wins and
 * the earlier feed position settles a tie. In these rows neither a delta nor an archive for
 * another operating system is picked, even when nothing else is left.
 */
#include "model/SparkleEnclosureSelector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel {
namespace {

// The parse result is dereferenced unchecked, so pass only addresses that parse.
Url url(std::string_view text) { return *Url::parse(text); }

SparkleEnclosure enclosure(std::string_view address, std::optional<std::string> arch = std::nullopt,
                           bool delta = false, std::optional<std::string> os = std::nullopt) {
    SparkleEnclosure result{url(address)};
    result.arch = std::move(arch);
    result.isDelta = delta;
    result.os = std::move(os);
    return result;
}

// Reduces the selection to a file name, so a table row can state its answer briefly; a placeholder
// text stands for an empty selection.
std::string chosen(const std::vector<SparkleEnclosure>& enclosures, CPUArchitecture preferred) {
    SparkleAppcastItem item;
    item.version = "1";
    item.enclosures = enclosures;
    const auto selected = SparkleEnclosureSelector::select(item, preferred);
    return selected ? selected->url.lastPathComponent() : "<none>";
}

TEST(SparkleEnclosureSelector, PicksByArchitectureContainerDeltaAndOperatingSystem) {
    const auto intelDmg = enclosure("https://e.test/intel.dmg", "x86_64");
    const auto plainZip = enclosure("https://e.test/plain.zip");
    const auto armPkg = enclosure("https://e.test/arm.pkg", "arm64");
    const auto universalZip = enclosure("https://e.test/universal.zip", "Universal");
    const auto armDmg = enclosure("https://e.test/arm.dmg", "aarch64");

    constexpr auto arm = CPUArchitecture::arm64;
    constexpr auto intel = CPUArchitecture::x86_64;
    // The tens digit ranks the architecture (0 both, 1 preferred, 2 unstated, 3 the other one),
    // the ones digit the container (0 dmg, 1 pkg, 2 zip). An Intel dmg on arm gives 30 and an arm
    // pkg 11, so architecture outweighs container.
    EXPECT_EQ(SparkleEnclosureSelector::score({intelDmg, BinarySlices{false, true}}, arm), 30);
    EXPECT_EQ(SparkleEnclosureSelector::score({plainZip, std::nullopt}, arm), 22);
    EXPECT_EQ(SparkleEnclosureSelector::score({armPkg, BinarySlices{true, false}}, arm), 11);
    EXPECT_EQ(SparkleEnclosureSelector::score({universalZip, BinarySlices{true, true}}, arm), 2);
    // Slices that name neither processor count like unknown slices: 22 again.
    EXPECT_EQ(SparkleEnclosureSelector::score({plainZip, BinarySlices{false, false}}, arm), 22);

    struct Case {
        const char* what;
        std::vector<SparkleEnclosure> enclosures;
        std::string onArm;
        std::string onIntel;
    };
    // In the third row arm scores 30, 22 and 11, so the pkg wins; Intel scores 10, 22 and 31, so
    // the dmg wins.
    const Case cases[] = {
        {"no arch beats the other architecture", {intelDmg, plainZip}, "plain.zip", "intel.dmg"},
        {"preferred only beats no arch", {intelDmg, plainZip, armPkg}, "arm.pkg", "intel.dmg"},
        {"universal beats everything", {intelDmg, plainZip, armPkg, universalZip}, "universal.zip", "universal.zip"},
        {"equal scores keep feed order", {armDmg, enclosure("https://e.test/arm2.dmg", "arm64")}, "arm.dmg",
         "arm.dmg"},
        {"the other architecture only when nothing else",
         {enclosure("https://e.test/i.zip", "intel"), enclosure("https://e.test/i.dmg", "x64")}, "i.dmg", "i.dmg"},
        {"deltas drop out while a full archive exists",
         {enclosure("https://e.test/d.dmg", "universal", true), enclosure("https://e.test/full.tar", "x86_64")},
         "full.tar", "full.tar"},
        {"all deltas: a delta is never the download",
         {enclosure("https://e.test/d1.zip", std::nullopt, true), enclosure("https://e.test/d2.dmg", "arm64", true)},
         "<none>", "<none>"},
        {"another operating system is never chosen",
         {enclosure("https://e.test/w.zip", "universal", false, "windows"),
          enclosure("https://e.test/m.zip", std::nullopt, false, "macOS-arm64")},
         "m.zip", "m.zip"},
        {"only another operating system", {enclosure("https://e.test/w.dmg", std::nullopt, false, "windows")},
         "<none>", "<none>"},
        {"no enclosures", {}, "<none>", "<none>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chosen(c.enclosures, arm), c.onArm) << c.what;
        EXPECT_EQ(chosen(c.enclosures, intel), c.onIntel) << c.what;
    }
}

}  // namespace
}  // namespace tandrel
