/*
 * Checks the decisions around a run of update checks: which rows are checked and in what order,
 * when a run may install on its own, and which rows it may then take. Input, rows and time are
 * passed in as arguments, so a test builds them and compares the decision without waiting for a
 * real clock. The schedule tests depend on local wall time, so their fixture replaces the
 * process-wide ICU time zone and locale and puts both back afterwards.
 */
#include "engine/UpdateCheckWorkflow.h"

#include <memory>
#include <type_traits>

#include <gtest/gtest.h>
#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

// The provider goes to both the installation and the candidate, so a row's source is consistent.
// Without a candidate version the row has no update info, and the payload is dropped.
AppWithUpdate row(const std::string& bundle, std::optional<std::string> candidate,
                  std::optional<std::string> provider = "sparkle", std::map<std::string, std::string> payload = {}) {
    const AppInstallation installation =
        test::makeInstallation("1.0", std::nullopt, bundle, "/Applications/" + bundle + ".app", provider);
    std::optional<AppUpdateInfo> info;
    if (candidate) {
        info = test::makeCandidate(*candidate, std::nullopt, provider, std::move(payload));
        info->appInstallationId = installation.id;
    }
    return AppWithUpdate::make(installation, info, UpdateInfoOrigin::live(), false, {});
}

// Accepts lists of rows and lists of pointers to rows. The branch must be `if constexpr`, since
// the member access for one kind does not compile for the other.
template <class Row>
std::vector<std::string> bundles(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
        if constexpr (std::is_pointer_v<Row>) out.push_back(r->installation.bundleIdentifier);
        else out.push_back(r.installation.bundleIdentifier);
    }
    return out;
}

// The list is shared and immutable because a partition points into it: holding the list keeps
// those pointers valid.
std::shared_ptr<const std::vector<AppWithUpdate>> list(std::vector<AppWithUpdate> rows) {
    return std::make_shared<const std::vector<AppWithUpdate>>(std::move(rows));
}

TEST(PartitionTest, AvailableUpdatesFirstAndIgnoredSetAside) {
    const AppWithUpdate upToDate = row("com.a", std::nullopt);
    const AppWithUpdate available = row("com.b", "1.1");
    // Its base status is still "update available", as asserted below, yet it belongs behind the
    // real updates. The value "whatever" shows that the flag does not have to read "true" for
    // that.
    const AppWithUpdate placeholder = row("com.c", "1.1", "sparkle", {{"versionBranchUnavailable", "whatever"}});
    const AppWithUpdate maintenanceCase = row("com.d", "1.1", "sparkle", {{"tableauMaintenanceUnavailable", "TRUE"}});
    const AppWithUpdate second = row("com.e", "1.2");
    ASSERT_EQ(placeholder.baseStatus, AppStatus::updateAvailable);

    const auto rows = list({upToDate, available, placeholder, maintenanceCase, second});
    auto partition = UpdateCheckWorkflow::partitionApps(rows, {});
    // Two groups, each in list order: b, d and e have updates to offer, then a, which has none,
    // and the placeholder c. The maintenance flag on d does not move it back.
    EXPECT_EQ(bundles(partition.toCheck), (std::vector<std::string>{"com.b", "com.d", "com.e", "com.a", "com.c"}));
    EXPECT_EQ(partition.rows, rows);  // the rows to check are the list's own, not copies
    EXPECT_EQ(partition.toCheck.front(), &(*rows)[1]);
    EXPECT_TRUE(partition.ignored.empty());
    EXPECT_TRUE(partition.skipped.empty());

    partition = UpdateCheckWorkflow::partitionApps(list({upToDate, available, second}), {available.id(), upToDate.id()});
    EXPECT_EQ(bundles(partition.toCheck), std::vector<std::string>{"com.e"});
    // Ignored rows leave the rows to check whether or not they have an update, and they keep the
    // list's order.
    EXPECT_EQ(bundles(partition.ignored), (std::vector<std::string>{"com.a", "com.b"}));
}

// The schedule tests run in one pinned time zone and locale.
class InstallWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // createDefault returns a copy the caller owns. It must be taken before the default is
        // replaced, or there would be nothing to restore.
        previousZone_.reset(icu::TimeZone::createDefault());
        previousLocale_ = icu::Locale::getDefault();
        // adoptDefault takes ownership of the new zone, so it must not be deleted here. The
        // setDefault in TearDown copies instead, which leaves the saved zone with its unique_ptr.
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("Europe/Amsterdam"));
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
    }
    void TearDown() override {
        icu::TimeZone::setDefault(*previousZone_);
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(previousLocale_, status);
    }
    // Seconds since 1970 of a local wall time in the pinned zone.
    static double local(int year, int month, int day, int hour, int minute) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
        // A new calendar holds the current time. Clearing it removes the present milliseconds,
        // which set() does not touch and which would break the exact comparison of slots.
        calendar->clear();
        // ICU counts months from zero, so March, passed as 3, becomes 2. getTime answers in
        // milliseconds, hence the division by 1000.
        calendar->set(year, month - 1, day, hour, minute, 0);
        return calendar->getTime(status) / 1000.0;
    }
    // The interval is in seconds, and the day follows ICU's numbering, where 1 is Sunday and the
    // default 2 is Monday. Automatic installation is switched on, so the window table is decided
    // by schedule and reason.
    static UpdateCheckWorkflowInput schedule(double interval, int hour, int minute, int day = 2) {
        UpdateCheckWorkflowInput input;
        input.useCustomInstallSchedule = true;
        input.autoInstallInterval = interval;
        input.autoInstallHour = hour;
        input.autoInstallMinute = minute;
        input.autoInstallDay = day;
        input.autoInstallUpdates = true;
        return input;
    }

private:
    std::unique_ptr<icu::TimeZone> previousZone_;
    icu::Locale previousLocale_;
};

TEST_F(InstallWindowTest, WindowTable) {
    // One row that may be installed, so the number of candidates is 1 when the window is open and
    // 0 when it is closed.
    const std::vector<AppWithUpdate> applied = {row("com.a", "1.1", "sparkle", {{"downloadURL", "https://a.example/a.zip"}})};
    struct Case {
        const char* name;
        UpdateCheckWorkflowInput input;
        std::optional<std::string> reason;
        double now;
        bool installs;
    };
    const UpdateCheckWorkflowInput daily = schedule(86400, 3, 0);
    // Slots every four hours from 02:30 fall at 06:30, 10:30, 14:30, 18:30 and 22:30. So 22:40 is
    // ten minutes past one, while 20:00 is 90 minutes past the last.
    const UpdateCheckWorkflowInput fourHourly = schedule(14400, 2, 30);
    // Two hours is not accepted as an interval: a timer run installs nothing even at 03:00 sharp.
    // The installation timer's own reason installs at 13:00 with the same input, so it does not
    // depend on the window.
    const UpdateCheckWorkflowInput twoHourly = schedule(7200, 3, 0);
    UpdateCheckWorkflowInput noCustomSchedule = twoHourly;
    noCustomSchedule.useCustomInstallSchedule = false;
    // The daily cases bracket the window on both sides of 03:00: 14 minutes away installs and 16
    // minutes away does not. Hour 24 is tried at midnight, where a value that rolled over to the
    // next day would match its slot. The manual run and the run without a reason are placed
    // exactly on the slot, so the reason is what refuses them.
    const Case cases[] = {
        {"daily 03:00 at 03:14", daily, "auto.catch-up.wake", local(2026, 3, 10, 3, 14), true},
        {"daily 03:00 at 03:16", daily, "auto.catch-up.wake", local(2026, 3, 10, 3, 16), false},
        {"daily 03:00 at 02:46", daily, "auto.catch-up.wake", local(2026, 3, 10, 2, 46), true},
        {"daily 03:00 at 02:44", daily, "auto.catch-up.wake", local(2026, 3, 10, 2, 44), false},
        {"every 4 h from 02:30 at 22:40", fourHourly, "auto.timer", local(2026, 3, 10, 22, 40), true},
        {"every 4 h from 02:30 at 20:00", fourHourly, "auto.timer", local(2026, 3, 10, 20, 0), false},
        {"interval 7200", twoHourly, "auto.timer", local(2026, 3, 10, 3, 0), false},
        {"installation timer", twoHourly, "auto.install-schedule", local(2026, 3, 10, 13, 0), true},
        {"no custom schedule", noCustomSchedule, "auto.timer", local(2026, 3, 10, 13, 0), true},
        {"manual run", daily, "manual", local(2026, 3, 10, 3, 0), false},
        {"run without reason", daily, std::nullopt, local(2026, 3, 10, 3, 0), false},
        {"hour out of range", schedule(86400, 24, 0), "auto.timer", local(2026, 3, 11, 0, 0), false},
        {"day out of range", schedule(604800, 3, 0, 0), "auto.timer", local(2026, 3, 10, 3, 0), false},
    };
    // Taken by value because the reason is written into the case's input before the call.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        c.input.currentUpdateCheckReason = c.reason;
        const auto decision = UpdateCheckWorkflow::autoInstallDecision(c.input, applied, c.now);
        EXPECT_EQ(decision.candidates.size(), c.installs ? 1u : 0u);
    }
}

TEST_F(InstallWindowTest, SlotsOfEachInterval) {
    const double now = local(2026, 3, 10, 12, 0);  // a Tuesday
    // From Tuesday 12:00, the hourly schedule uses just the minute (12:15) and the twelve-hourly
    // one alternates 09:00 and 21:00. Daily 09:00 has passed, so it moves to the next day. Monday
    // the 9th has passed too, as has March's first Monday, the 2nd. The April slot lies beyond the
    // change to summer time, so it must be computed as wall time and not by adding seconds.
    const struct {
        UpdateCheckWorkflowInput input;
        double slot;
    } cases[] = {
        {schedule(3600, 9, 15), local(2026, 3, 10, 12, 15)},
        {schedule(43200, 9, 0), local(2026, 3, 10, 21, 0)},
        {schedule(86400, 9, 0), local(2026, 3, 11, 9, 0)},
        {schedule(604800, 9, 0, 2), local(2026, 3, 16, 9, 0)},    // next Monday
        {schedule(2592000, 9, 0, 2), local(2026, 4, 6, 9, 0)},    // first Monday of April
    };
    for (const auto& c : cases) EXPECT_EQ(UpdateCheckWorkflow::nextInstallSlot(c.input, now), c.slot);
}

TEST(AutoInstallDecisionTest, CandidateTests) {
    UpdateCheckWorkflowInput input;
    input.currentUpdateCheckReason.emplace("auto.timer");
    input.autoInstallUpdates = true;
    input.autoUpgradeHomebrewFormulae = false;

    AppWithUpdate download = row("com.download", "1.1", "sparkle", {{"downloadURL", "https://x.example/a.zip"}});
    AppWithUpdate sparkleApp = row("com.sparkleapp", "1.1", "sparkle");  // opens the application's own updater
    AppWithUpdate website = row("com.web", "1.1", "custom", {{"websiteURL", "https://x.example"}});
    // Has a download like the first row, but going from 1.0 to 2.0 is a major step.
    AppWithUpdate major = row("com.major", "2.0", "sparkle", {{"downloadURL", "https://x.example/b.zip"}});
    AppWithUpdate migration = row("com.migrate", "1.1", "sparkle",
                                  {{"downloadURL", "https://x.example/c.zip"}, {"archMigrationRequiresConfirmation", "true"}});
    AppWithUpdate ignored = row("com.ignored", "1.1", "sparkle", {{"downloadURL", "https://x.example/d.zip"}});
    AppWithUpdate noUpdate = row("com.none", std::nullopt);
    // Same provider and same kind of payload as the cask below. The Cellar flag is the difference,
    // and it decides which of the two switches applies to the row.
    AppWithUpdate cellarFormula = row("com.formula", "1.1", "homebrew", {{"token", "tool"}});
    cellarFormula.isCellarApp = true;
    AppWithUpdate cask = row("com.cask", "1.1", "homebrew", {{"token", "cask"}});
    input.ignoredIds = {ignored.id()};
    const std::vector<AppWithUpdate> applied = {download, sparkleApp, website, major, migration, ignored, noUpdate,
                                                cellarFormula, cask};

    auto decision = UpdateCheckWorkflow::autoInstallDecision(input, applied, 0);
    // The others drop out for separate reasons: own updater, website only, major step, migration
    // to confirm, ignored, no candidate, and a formula while its switch is off.
    EXPECT_EQ(bundles(decision.candidates), (std::vector<std::string>{"com.download", "com.cask"}));
    EXPECT_FALSE(decision.shouldStartFormulaAutoUpgrade);

    // With the switches reversed, the formula is the one row left, and the download and the cask
    // are no longer taken.
    input.autoInstallUpdates = false;
    input.autoUpgradeHomebrewFormulae = true;
    decision = UpdateCheckWorkflow::autoInstallDecision(input, applied, 0);
    EXPECT_EQ(bundles(decision.candidates), std::vector<std::string>{"com.formula"});
    EXPECT_TRUE(decision.shouldStartFormulaAutoUpgrade);

    decision = UpdateCheckWorkflow::autoInstallDecision(input, {noUpdate}, 0);
    EXPECT_TRUE(decision.candidates.empty());
    // The formula upgrade follows its switch and not the candidates: it is started even when no
    // row qualifies.
    EXPECT_TRUE(decision.shouldStartFormulaAutoUpgrade);

    input.activeOperationsIsEmpty = false;
    // Same input and rows as the run that chose the formula; an operation still under way is
    // enough to cancel both the candidates and the formula upgrade.
    EXPECT_EQ(UpdateCheckWorkflow::autoInstallDecision(input, applied, 0), UpdateAutoInstallDecision::none);
}

}  // namespace
}  // namespace tandrel
