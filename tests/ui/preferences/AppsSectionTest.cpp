// The Apps and Tandrel AI sections offscreen: installation settings, skipped versions, ignored
// applications restored (and re-checked by the real engine), and the trusted sources with the
// confirmation of unattended installs and a failing key store.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>

#include "app/preferences/AppsSectionModel.h"
#include "support/BundleBuilder.h"
#include "support/ModelFixtures.h"
#include "ui/preferences/AISection.h"
#include "ui/preferences/AppsSection.h"
#include "ui/preferences/PreferencesFixture.h"
#include "ui/preferences/SchedulePickerRow.h"

namespace tandrel {
namespace {

using test::PreferencesFixture;
using Strings = std::vector<std::string>;

// Drives the real preferences window by clicks and checks both the widgets and the saved result.
// AppsFixture builds the engine and selects the Apps tab before a test calls open(), because the
// window takes the engine's list when it is made. Widgets are found by object name, panel title or
// row label, then compared with stored(), which reads the settings back, or with the trust store.
// Rows are looked up again after a change, since settling delivers deferred deletions and an older
// pointer may be dead.
struct AppsFixture : PreferencesFixture {
    AppsFixture() {
        makeEngine();
        appState->setSelectedPreferencesTab(PreferencesTab::apps);
    }
    // Null before open() and while another section is shown. named() uses the result unchecked, so
    // tests open the window first.
    AppsSection* apps() const { return window ? qobject_cast<AppsSection*>(window->section()) : nullptr; }
    std::vector<QWidget*> named(const char* objectName) const {
        std::vector<QWidget*> found;
        // isVisibleTo(window) leaves out widgets that are hidden inside the window, whether or not
        // the window itself is on screen. Nothing is sorted here, so the order that tests compare
        // is the section's own.
        for (QWidget* widget : apps()->findChildren<QWidget*>(QString::fromLatin1(objectName)))
            if (widget->isVisibleTo(window.get())) found.push_back(widget);
        return found;
    }
    Strings names(const char* objectName) const {
        Strings result;
        for (QWidget* widget : named(objectName)) result.push_back(widget->accessibleName().toStdString());
        return result;
    }
    // Matches the visible text or the accessible name and returns the first hit, or null. Several
    // rows can carry a "Restore" button, so callers pass the one row to search in.
    QPushButton* button(QWidget* within, const std::string& accessibleOrText) const {
        for (QPushButton* candidate : within->findChildren<QPushButton*>())
            if (candidate->text().toStdString() == accessibleOrText || candidate->accessibleName().toStdString() == accessibleOrText)
                return candidate;
        return nullptr;
    }
    // Derives the scope from the name: "Beta" gives com.example.Beta and /Applications/Beta.app.
    // Every source gets a fresh id and the same trustedAt, so an order seen in a test can't come
    // from the time of trust.
    UserTrustedSource source(const std::string& name, bool unattended = false) {
        UserTrustedSource made;
        made.id = Uuid::random();
        made.appName = name;
        made.scope.source = SourceIdentifier("github");
        made.scope.bundleIdentifier = "com.example." + name;
        made.scope.targetPath = "/Applications/" + name + ".app";
        made.scope.origin = "https://github.com/example/" + name;
        made.scope.downloadHost = "github.com";
        made.trustedAt = 1.75e9;
        made.allowsUnattended = unattended;
        return made;
    }
};

TEST(AISection, TheSummarySwitchIsOffAtFirstAndKeepsItsValueAcrossAStart) {
    PreferencesFixture f;
    f.appState->setSelectedPreferencesTab(PreferencesTab::tandrelAI);
    f.open();
    GlassToggleRow* summarize = f.toggle("Tandrel AI", "Summarize Release Notes");
    ASSERT_NE(summarize, nullptr);
    EXPECT_EQ(summarize->subtitleText()->text(), "Automatically summarize release notes into clear categories using AI");
    EXPECT_FALSE(summarize->toggle()->isChecked());
    f.click(summarize);
    EXPECT_TRUE(f.stored().autoSummarizeReleaseNotes);
    // The window was built on *store, so it goes before that store is replaced. The new store
    // reads the same defaults, which makes them the one place the switch's value can come from.
    f.window.reset();
    f.store = std::make_unique<PreferencesStore>(*f.defaults, f.main, f.clock, f.storeOptions());
    f.open();
    EXPECT_TRUE(f.toggle("Tandrel AI", "Summarize Release Notes")->toggle()->isChecked());
}

// Without an AI service the switch cannot be turned on and the row says why and how to set one.
TEST(AISection, WithoutAServiceTheSwitchIsUnavailableAndSaysHowToConfigureOne) {
    PreferencesFixture f;
    // Set before open(), which copies this flag into the window's dependencies.
    f.aiServiceConfigured = false;
    f.store->setAutoSummarizeReleaseNotes(true);  // an earlier choice cannot make it work
    f.appState->setSelectedPreferencesTab(PreferencesTab::tandrelAI);
    f.open();
    GlassToggleRow* summarize = f.toggle("Tandrel AI", "Summarize Release Notes");
    ASSERT_NE(summarize, nullptr);
    EXPECT_TRUE(summarize->isRowDisabled());
    EXPECT_FALSE(summarize->toggle()->isEnabled());
    // The saved choice is true, yet the switch shows off: it shows what can work, not what is
    // stored.
    EXPECT_FALSE(summarize->toggle()->isChecked());
    const std::string reason = summarize->subtitleText()->text();
    EXPECT_TRUE(reason.starts_with("Unavailable: no AI service is configured")) << reason;
    // The reason has to name the setting to fill in, not just say that the service is absent.
    EXPECT_NE(reason.find("aiServiceHost"), std::string::npos) << reason;
}

TEST(AppsSection, InstallationRowsFollowAutomaticInstallationAndTheScheduleCaptionTheFrequency) {
    AppsFixture f;
    f.open();
    // With automatic installation off, neither schedule row is in the panel.
    EXPECT_EQ(f.rowLabels("Installation"), (Strings{"Auto-install Updates", "Force-close Running Apps", "Auto-upgrade Formulae"}));
    f.click(f.toggle("Installation", "Auto-install Updates"));
    EXPECT_EQ(f.rowLabels("Installation"),
              (Strings{"Auto-install Updates", "Custom Install Schedule", "Force-close Running Apps", "Auto-upgrade Formulae"}));
    f.click(f.toggle("Installation", "Custom Install Schedule"));
    // This row appears only after the second switch: automatic installation brings in the custom
    // schedule switch, and that one brings in the schedule itself.
    ASSERT_NE(f.row("Installation", "Schedule"), nullptr);

    struct Case {
        const char* frequency;
        bool dayPicker;
        bool caption;
    };
    // The order matters for the check after the loop: Daily comes last, so the interval left in
    // the settings is 24 * 60 * 60 = 86400 seconds.
    for (const Case& c : {Case{"Monthly", true, true}, Case{"Weekly", true, false}, Case{"Daily", false, false}}) {
        // The row and its picker are found anew in each pass, because a new frequency may rebuild
        // them. choose() doesn't settle by itself, unlike click(), hence the call that follows.
        PreferencesFixture::choose(f.apps()->findChild<SchedulePickerRow*>()->frequencyPicker(), c.frequency);
        f.settle();
        // Daily has no weekday to pick, so the day picker must be absent (null), not merely
        // disabled.
        EXPECT_EQ(f.apps()->findChild<SchedulePickerRow*>()->dayPicker() != nullptr, c.dayPicker) << c.frequency;
        GlassRow* schedule = f.row("Installation", "Schedule");
        // Only Monthly needs the caption, as a weekday alone doesn't tell which week of the month
        // is meant.
        EXPECT_EQ(schedule->subtitleText() != nullptr, c.caption) << c.frequency;
        if (c.caption) {
            EXPECT_EQ(schedule->subtitleText()->text(), "Runs on the first selected weekday of each month");
        }
    }
    EXPECT_EQ(f.stored().autoInstallInterval, 86400);
    EXPECT_TRUE(f.stored().useCustomInstallSchedule);
    f.click(f.toggle("Installation", "Force-close Running Apps"));
    f.click(f.toggle("Installation", "Auto-upgrade Formulae"));
    EXPECT_TRUE(f.stored().forceCloseRunningApps);
    EXPECT_TRUE(f.stored().autoUpgradeHomebrewFormulae);
    // Automatic installation off hides both rows and keeps their settings.
    f.click(f.toggle("Installation", "Auto-install Updates"));
    EXPECT_EQ(f.rowLabels("Installation").size(), 3u);
    EXPECT_TRUE(f.stored().useCustomInstallSchedule);
}

TEST(AppsSection, ClearAllEmptiesTheSkippedVersions) {
    AppsFixture f;
    f.open();
    // The count is part of the label, so finding the row already proves the number shown.
    GlassRow* skipped = f.row("Skipped Updates", "0 skipped");
    ASSERT_NE(skipped, nullptr);
    EXPECT_FALSE(qobject_cast<QPushButton*>(skipped->content())->isEnabled());

    // Changed in the store while the window is open: the section must follow the store, not just
    // its own button.
    f.store->setSkippedUpdateIds({"com.a::1.0", "com.b::2.0", "com.c::3.0"});
    f.settle();
    // Looked up again under its new label; three ids give "3 skipped".
    skipped = f.row("Skipped Updates", "3 skipped");
    ASSERT_NE(skipped, nullptr);
    auto* clear = qobject_cast<QPushButton*>(skipped->content());
    // click() does nothing on a disabled button, so a button that stayed disabled is reported here
    // and not as a failed clearing below.
    ASSERT_TRUE(clear->isEnabled());
    clear->click();
    f.settle();
    EXPECT_TRUE(f.stored().skippedUpdateIds.empty());
    EXPECT_NE(f.row("Skipped Updates", "0 skipped"), nullptr);
}

TEST(AppsSection, IgnoredAppsAreListedByNameAndRestoredWithARecheckOfListedOnes) {
    AppsFixture f;
    // This provider counts the checks it receives, which is how the test tells a restore that
    // leads to a re-check from one that doesn't.
    auto scripted = std::make_shared<test::ScriptedProvider>("recheck");
    f.registry->registerProvider(scripted, 20);
    f.open();
    EXPECT_EQ(f.named("ignoredApp").size(), 0u);

    // One listed by the engine (its name wins over the stored record), two stored, one unknown.
    AppInstallation listed = test::makeInstallation("1.0", std::nullopt, "com.example.beta", "/Applications/beta.app");
    listed.name = "beta";
    f.engine->applyApps({AppWithUpdate::make(listed, std::nullopt, UpdateInfoOrigin::live(), false, {})});
    const Uuid alpha = Uuid::random(), gamma = Uuid::random(), unknown = Uuid::random();
    // The stored name differs from the engine's on purpose: the row must read "beta", not "old
    // name".
    f.store->ignoreApp(listed.id, IgnoredAppMetadata{"old name", "com.example.beta", "/Applications/beta.app"});
    // Alpha's bundle is on disk with its icon: the row shows that icon.
    const std::filesystem::path alphaBundle = test::BundleBuilder(f.dir.path())
                                                  .name("Alpha")
                                                  .bundleIdentifier("com.example.alpha")
                                                  .extra("CFBundleIconFile", "AppIcon")
                                                  .file("Contents/Resources/AppIcon.icns",
                                                        test::makeIcns({{"ic08", test::makePng(256, 256)}}))
                                                  .write();
    f.store->ignoreApp(alpha, IgnoredAppMetadata{"Alpha", "com.example.alpha", alphaBundle.string()});
    // An empty bundle identifier and a path that doesn't exist: this row has to do without both
    // the second text and an icon from disk.
    f.store->ignoreApp(gamma, IgnoredAppMetadata{"gamma", "", "/nowhere/gamma.app"});
    // No metadata at all, so the row falls back to "Unknown App".
    f.store->ignoreApp(unknown, std::nullopt);
    f.settle();
    // The order ignores case. Plain byte order would put "Unknown App" before "beta", as capitals
    // come first there.
    EXPECT_EQ(f.names("ignoredApp"), (Strings{"Alpha", "beta", "gamma", "Unknown App"}));
    // gamma has no bundle identifier: its name alone.
    QWidget* gammaRow = f.named("ignoredApp")[2];
    EXPECT_EQ(gammaRow->findChildren<TokenText*>().size(), 1);
    EXPECT_EQ(gammaRow->findChildren<QLabel*>(QStringLiteral("placeholderIcon")).size(), 1);
    EXPECT_EQ(f.named("ignoredApp")[0]->findChildren<QLabel*>(QStringLiteral("appIcon")).size(), 1);

    // An application the engine does not list: only the settings change.
    f.button(f.named("ignoredApp")[0], "Restore")->click();
    f.settle();
    EXPECT_FALSE(f.stored().ignoredAppIds.contains(alpha));
    EXPECT_FALSE(f.stored().ignoredAppMetadata.contains(alpha));
    // Checked after settling, so a re-check already queued on the main thread had its chance to
    // start.
    EXPECT_EQ(scripted->checks.load(), 0);

    // A listed one: removed from both settings before its re-check runs.
    f.button(f.named("ignoredApp")[0], "Restore")->click();
    // Read from the store in memory right after the click, with no settle between. If the id were
    // still ignored when the re-check starts, the check could pass over the application.
    EXPECT_FALSE(f.store->settings().ignoredAppIds.contains(listed.id));
    EXPECT_FALSE(f.store->settings().ignoredAppMetadata.contains(listed.id));
    // The check may run on a worker thread, so the fixed number of passes in settle() can't be
    // relied on. This serves the main thread until the provider has been asked.
    ASSERT_TRUE(f.main.runUntil([&] { return scripted->checks.load() > 0; }));
    f.settle();
    EXPECT_EQ(f.names("ignoredApp"), (Strings{"gamma", "Unknown App"}));
}

TEST(AppsSection, TrustedSourcesAreSortedAndUnattendedInstallsNeedTheAlertsConfirmation) {
    AppsFixture f;
    f.open();
    GlassToggleRow* global = f.toggle("Trusted Sources", "Allow Unattended Installs from Trusted Sources");
    ASSERT_NE(global, nullptr);
    EXPECT_TRUE(f.named("trustedSource").empty());
    // Saved straight through the trust store, not the window, and in reverse order. The expected
    // order ignores case: by bytes "Beta" would come before "alpha".
    ASSERT_TRUE(f.trust->save(false, {f.source("zeta"), f.source("Beta"), f.source("alpha")}));
    f.settle();
    EXPECT_EQ(f.names("trustedSource"), (Strings{"alpha", "Beta", "zeta"}));
    // Keeps the raw text of the key store, so that the comparison after "Cancel" covers the
    // sources as well as the switch.
    const std::string before = f.storedTrust.value_or("");

    // "Cancel": nothing saved, the switch stays off.
    global = f.toggle("Trusted Sources", "Allow Unattended Installs from Trusted Sources");
    f.click(global);
    // Counted by the callback that open() gives the window. It must have been asked exactly once,
    // or the switch could have stayed off for another reason.
    EXPECT_EQ(f.confirmations, 1);
    EXPECT_FALSE(f.trust->allowsUnattended());
    EXPECT_EQ(f.storedTrust.value_or(""), before);
    EXPECT_FALSE(f.toggle("Trusted Sources", "Allow Unattended Installs from Trusted Sources")->toggle()->isChecked());

    // "Allow Unattended Installs": saved with the sources unchanged.
    f.confirmAnswer = true;
    f.click(f.toggle("Trusted Sources", "Allow Unattended Installs from Trusted Sources"));
    EXPECT_TRUE(f.trust->allowsUnattended());
    // The save writes the switch and the sources together, so turning the switch on must carry all
    // three along.
    EXPECT_EQ(f.trust->sources().size(), 3u);
    EXPECT_TRUE(f.toggle("Trusted Sources", "Allow Unattended Installs from Trusted Sources")->toggle()->isChecked());

    // Off: saved at once, no alert.
    f.click(f.toggle("Trusted Sources", "Allow Unattended Installs from Trusted Sources"));
    // Still two, one for "Cancel" and one for the acceptance: switching off asked nothing.
    EXPECT_EQ(f.confirmations, 2);
    EXPECT_FALSE(f.trust->allowsUnattended());

    // A row's choice and its removal.
    QWidget* beta = f.named("trustedSource")[1];
    auto* future = beta->findChild<QComboBox*>();
    EXPECT_EQ(future->accessibleName(), "Future updates for Beta");
    PreferencesFixture::choose(future, "Allow unattended");
    f.settle();
    // Exactly one source may change. The global switch is off at this point, so a row's choice is
    // stored independently of it.
    for (const UserTrustedSource& stored : f.trust->sources()) EXPECT_EQ(stored.allowsUnattended, stored.appName == "Beta");
    f.button(f.named("trustedSource")[0], "Remove trust for alpha")->click();
    f.settle();
    EXPECT_EQ(f.names("trustedSource"), (Strings{"Beta", "zeta"}));
}

TEST(AppsSection, AFailedTrustSaveLeavesTheSwitchOffAndShowsTheStoreErrorUntilASaveWorks) {
    AppsFixture f;
    // Gives the key store a saved state, with unattended installs off and no sources, before
    // writes begin to fail.
    ASSERT_TRUE(f.trust->save(false, {}));
    f.open();
    f.failTrustWrites = true;
    // The alert is accepted, so what keeps the switch off below is the failed write and not a
    // refusal.
    f.confirmAnswer = true;
    f.click(f.toggle("Trusted Sources", "Allow Unattended Installs from Trusted Sources"));
    EXPECT_FALSE(f.trust->allowsUnattended());
    EXPECT_FALSE(f.toggle("Trusted Sources", "Allow Unattended Installs from Trusted Sources")->toggle()->isChecked());
    auto errors = f.named("trustError");
    // An ASSERT, because front() on an empty vector is undefined.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front()->findChild<QLabel*>()->text().toStdString(),
              "Tandrel couldn't save source trust securely. Try again or trust only this download.");

    f.failTrustWrites = false;
    f.click(f.toggle("Trusted Sources", "Allow Unattended Installs from Trusted Sources"));
    EXPECT_TRUE(f.trust->allowsUnattended());
    // A save that works also takes the message away, so an old failure doesn't stay beside a
    // switch that is now on.
    EXPECT_TRUE(f.named("trustError").empty());

    // Removing a source while the key store refuses: the stored trust still holds it, so it stays.
    ASSERT_TRUE(f.trust->save(true, {f.source("Notes")}));
    f.settle();
    f.failTrustWrites = true;
    f.button(f.named("trustedSource")[0], "Remove trust for Notes")->click();
    f.settle();
    EXPECT_EQ(f.names("trustedSource"), Strings{"Notes"});
    // One message again, for the new failure.
    EXPECT_EQ(f.named("trustError").size(), 1u);
}

}  // namespace
}  // namespace tandrel
