// With TANDREL_PREFERENCES_SHOTS set to a folder, draws every tab of the Preferences window in the
// light and the dark theme into preferences-<tab>-<light|dark>.png there (run under Xvfb by
// scripts/preferences-screenshots.sh), all but the About tab, which the About tool draws with its
// services (about-in-preferences-*.png); skipped otherwise.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QPixmap>
#include <cstdlib>

#include "app/preferences/PreferencesModel.h"
#include "settings/UpdateHealthMonitor.h"
#include "app/preferences/KeyStoreCaption.h"
#include "ui/preferences/PreferencesFixture.h"

namespace tandrel {
namespace {

TEST(PreferencesScreenshots, EveryTabLightAndDark) {
    const char* folder = std::getenv("TANDREL_PREFERENCES_SHOTS");
    if (!folder || !*folder) GTEST_SKIP() << "set TANDREL_PREFERENCES_SHOTS to a folder to take the pictures";
    // The symbols come from the icon theme the program uses without a desktop session.
    QIcon::setThemeName(QStringLiteral("Adwaita"));
    test::PreferencesFixture f;
    // A library a user might have: a custom schedule, one more scan folder and an exclusion.
    f.store->setUseCustomCheckSchedule(true);
    f.store->setUpdateCheckInterval(604800);
    f.store->setScanPaths(PreferencesStore::defaultScanPaths("/home/robin"));
    if (auto url = Url::parse("file:///opt/Applications/")) f.store->addScanPath(*url);
    if (auto url = Url::parse("file:///home/robin/Applications/Games/")) f.store->addExcludedPath(*url);
    f.store->setSkippedUpdateIds({"com.example.editor::2.1", "com.example.mail::5.0"});
    f.store->ignoreApp(Uuid::random(), IgnoredAppMetadata{"Photo Booth Classic", "com.example.photobooth", "/Applications/Photo Booth Classic.app"});
    f.store->ignoreApp(Uuid::random(), IgnoredAppMetadata{"legacy-tool", "", "/Applications/legacy-tool.app"});
    UserTrustedSource source;
    source.id = Uuid::random();
    source.appName = "Notes Mini";
    source.scope = {SourceIdentifier("github"), "com.example.notesmini", "/Applications/Notes Mini.app",
                    "https://github.com/example/notes-mini", "github.com"};
    source.trustedAt = 1.75e9;
    (void)f.trust->save(false, {source});
    f.makeEngine();
    // No AI service, as on a machine where none is configured: the AI tab says so.
    f.aiServiceConfigured = false;
    // The Advanced tab on a machine without Homebrew or the helper.
    UpdateHealthMonitor health;
    AdvancedServices advanced{f.main, *f.pool, f.clock};
    advanced.brewProbes = {f.dir / "none/brew"};
    advanced.logSources.healthMonitor = &health;
    // A desktop keyring runs, but was locked when the key was made.
    advanced.keyStoreCaption = [] { return keyStoreCaption(KeychainHolder::fileStore, true); };
    f.advanced.emplace(advanced);
    PreferencesWindow& window = f.open();
    for (const auto& [mode, name] : {std::pair{AppearanceMode::light, "light"}, std::pair{AppearanceMode::dark, "dark"}}) {
        f.store->setAppearanceMode(mode);
        for (const PreferencesTabInfo& info : kPreferencesTabs) {
            // The About tab needs the program's own update service: the About tool draws it
            // (about-in-preferences-*.png).
            if (info.tab == PreferencesTab::about) continue;
            f.appState->setSelectedPreferencesTab(info.tab);
            // The sidebar's selection fades in over 0.15 s: wait for it to end before the picture.
            QElapsedTimer fade;
            fade.start();
            while (fade.elapsed() < 300) f.settle();
            window.repaint();
            const QString path = QString::fromStdString(std::string(folder) + "/preferences-" +
                                                        std::string(enumRawValue(info.tab)) + "-" + name + ".png");
            ASSERT_TRUE(window.grab().save(path)) << path.toStdString();
        }
    }
}

}  // namespace
}  // namespace tandrel
