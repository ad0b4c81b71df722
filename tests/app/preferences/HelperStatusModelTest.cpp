// The helper row's one check and repair, shared by the Advanced section and the first run's setup
// page: without a helper client, and a repair the helper refuses (the approval the registration
// waits for is reported either way).
#include <gtest/gtest.h>

#include "app/preferences/HelperStatusModel.h"
#include "base/Clock.h"

namespace tandrel {
namespace {

class RefusingHelper final : public HelperMaintenance {
public:
    std::expected<void, std::string> verifyConnection(double) override { return std::unexpected("silent"); }
    std::optional<std::string> queryHelperVersion(double) override { return std::nullopt; }
    std::optional<std::string> repairHelper() override { return "The registration was refused."; }
    bool registrationRequiresApproval() const override { return true; }
};

TEST(HelperStatusModel, WithoutAHelperOrWithARefusedRepair) {
    ManualClock clock;
    const HelperStatusModel none(nullptr, clock);
    EXPECT_EQ(none.check().kind, DependencyStatus::Kind::notInstalled);
    const auto missing = none.repair();
    EXPECT_EQ(missing.status, DependencyStatus::failed("The privileged helper is not available in this build."));
    EXPECT_FALSE(missing.needsApproval);

    RefusingHelper refusing;
    const HelperStatusModel model(&refusing, clock);
    EXPECT_EQ(model.check().kind, DependencyStatus::Kind::notInstalled);
    // What failed in the program's words, the reason after it.
    const auto refused = model.repair();
    EXPECT_EQ(refused.status, DependencyStatus::failed("Tandrel's helper could not be installed. Reason: \u201CThe "
                                                       "registration was refused.\u201D Resolve that, then choose Retry."));
    EXPECT_TRUE(refused.needsApproval);
    EXPECT_EQ(model.repair(HelperChange::repair).status.message,
              "Tandrel's helper could not be repaired. Reason: \u201CThe registration was refused.\u201D Resolve that, "
              "then choose Retry.");
}

}  // namespace
}  // namespace tandrel
