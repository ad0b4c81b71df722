/*
 * Lays out four blocks, identity, updates, privacy and links, from the settings store and the
 * self-update service's current state. A change the service announces schedules a refresh;
 * structure() condenses what shapes the Updates panel into a string, while refreshers registered
 * during build() carry switch values and download progress into widgets already there. Clicks go
 * the other way: switches write to the store, and buttons open the release notes or call a
 * function handed over in AboutSectionServices. The store, service and app state are held by
 * reference, so they must outlive the section.
 */
#include "ui/preferences/AboutSection.h"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/about/AboutStatus.h"
#include "app/about/TandrelReleasePopup.h"
#include "settings/Localization.h"
#include "settings/PreferencesStore.h"
#include "ui/about/AboutWidgets.h"
#include "ui/preferences/GlassControls.h"

namespace tandrel {

namespace {

using Token = TDPalette::Token;

// Translates the title itself, so callers pass the untranslated text. Auto-default is off so that
// Enter pressed elsewhere in a dialog does not trigger the button, and the font is 90 % of the
// button's own: 10 points become 9.
QPushButton* smallButton(const std::string& title) {
    auto* button = new QPushButton(QString::fromStdString(localized(title)));
    button->setAutoDefault(false);
    QFont font = button->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    button->setFont(font);
    return button;
}

}  // namespace

AboutSection::AboutSection(PreferencesStore& store, AboutSectionServices services, QWidget* parent)
    : SettingsSectionWidget(store, parent), services_(std::move(services)) {
    // Which field changed does not matter: a step of the download and a new status alike end in
    // scheduleRefresh().
    serviceChanges_ = services_.service.changed().subscribe([this](SelfUpdateService::Field) { scheduleRefresh(); });
    start();
}

// Joins three flags as digits and, when there is a status row, its label and subtitle. With
// checking on, the install switch enabled and no divider for it, the result is "110"; a status row
// adds "|label|subtitle", the subtitle empty when it has none. The install switch's value and the
// download progress are not read here, since refreshers update them in place.
std::string AboutSection::structure() const {
    const auto state = services_.service.state();
    const bool autoCheck = store_.settings().tandrelSelfUpdateCheck;
    const auto switches = aboutUpdateSwitches(state, autoCheck);
    const auto row = aboutSectionStatusRow(state);
    std::string shape = std::to_string(autoCheck) + std::to_string(switches.installEnabled) +
                        std::to_string(switches.installHasDivider);
    if (row) shape += "|" + row->label + "|" + row->subtitle.value_or("");
    return shape;
}

void AboutSection::build(QVBoxLayout* layout) {
    layout->setSpacing(12);
    PreferencesStore& store = store_;
    const auto state = services_.service.state();
    AppState& appState = services_.appState;
    // The click handlers keep their own copy of this function, so they do not depend on a local of
    // build() once it has returned.
    const auto raise = services_.raiseMainWindow;

    // Identity.
    auto* identity = new GlassPanel(16, 16);
    identity->setObjectName(QStringLiteral("about.identity"));
    auto* identityRow = new QHBoxLayout;
    identityRow->setSpacing(16);
    auto* icon = new QLabel;
    icon->setPixmap(about::applicationIcon(56));
    icon->setFixedSize(56, 56);
    icon->setScaledContents(true);
    identityRow->addWidget(icon);
    auto* names = new QVBoxLayout;
    names->setSpacing(4);
    names->addWidget(new TokenText("Tandrel", 18, QFont::Bold, Token::primaryText));
    auto* version = new TokenText(localized("Version ") + services_.version + " \u2022 " + services_.systemVersion, 11,
                                  QFont::Normal, Token::secondaryText);
    version->setObjectName(QStringLiteral("about.versionLine"));
    // The system's name and kernel are long: the line wraps rather than losing its end, and its
    // tooltip holds it whole.
    version->setWordWrap(true);
    version->setToolTip(QString::fromStdString(version->text()));
    names->addWidget(version);
    identityRow->addLayout(names, 1);
    auto* whatsNew = smallButton("What\u2019s New");
    whatsNew->setObjectName(QStringLiteral("about.whatsNew"));
    connect(whatsNew, &QPushButton::clicked, this, [&appState, raise] { openTandrelReleaseNotes(appState, raise); });
    identityRow->addWidget(whatsNew);
    identity->contentLayout()->addLayout(identityRow);
    layout->addWidget(identity);

    // Updates.
    const bool autoCheck = store.settings().tandrelSelfUpdateCheck;
    const auto switches = aboutUpdateSwitches(state, autoCheck);
    const auto status = aboutSectionStatusRow(state);
    auto* updates = new TitledGlassPanel(localized("Updates"));
    auto* check = new GlassToggleRow(localized("Automatically check for updates"), std::nullopt, true, autoCheck,
                                     [&store](bool on) { store.setTandrelSelfUpdateCheck(on); });
    check->setObjectName(QStringLiteral("about.autoCheck"));
    updates->addRow(check);
    // The last argument disables the row, hence the negation. The stored install choice is still
    // shown while the row is disabled.
    auto* install = new GlassToggleRow(localized("Automatically download and install"), switches.installSubtitle,
                                       switches.installHasDivider, store.settings().tandrelSelfUpdateInstall,
                                       [&store](bool on) { store.setTandrelSelfUpdateInstall(on); }, !switches.installEnabled);
    install->setObjectName(QStringLiteral("about.autoInstall"));
    updates->addRow(install);
    addRefresher([&store, check, install] {
        check->showValue(store.settings().tandrelSelfUpdateCheck);
        install->showValue(store.settings().tandrelSelfUpdateInstall);
    });
    if (status) {
        using Trailing = AboutSectionStatusRow::Trailing;
        // Stays null for a trailing kind that has no case below, and the row then gets no control
        // at its end.
        QWidget* trailing = nullptr;
        switch (status->trailing) {
            case Trailing::progressBar: {
                auto* bar = new QProgressBar;
                bar->setObjectName(QStringLiteral("about.progress"));
                // QProgressBar counts in whole numbers, so the fraction is spread over 1000 steps:
                // 0.25 becomes 250, and int() drops anything finer than a step.
                bar->setRange(0, 1000);
                bar->setValue(int(status->progress * 1000));
                bar->setFixedWidth(120);
                bar->setTextVisible(false);
                // The bar's first value comes from the status row; later ones are read straight
                // from the service whenever the refreshers run.
                addRefresher([this, bar] { bar->setValue(int(services_.service.state().downloadProgress * 1000)); });
                trailing = bar;
                break;
            }
            case Trailing::spinner: {
                auto* spinner = new QProgressBar;
                // Equal ends of the range make Qt draw a busy indicator instead of a percentage.
                spinner->setRange(0, 0);
                spinner->setFixedSize(40, 6);
                spinner->setTextVisible(false);
                trailing = spinner;
                break;
            }
            case Trailing::viewUpdate: {
                auto* view = smallButton("View Update");
                view->setObjectName(QStringLiteral("about.viewUpdate"));
                connect(view, &QPushButton::clicked, this, [&appState, raise] { openTandrelReleaseNotes(appState, raise); });
                trailing = view;
                break;
            }
            case Trailing::retry: {
                auto* retry = smallButton("Retry");
                retry->setObjectName(QStringLiteral("about.retry"));
                connect(retry, &QPushButton::clicked, this, [this] {
                    // Calling an empty std::function would throw, so without this one the button
                    // does nothing.
                    if (services_.checkForUpdates) services_.checkForUpdates();
                });
                trailing = retry;
                break;
            }
        }
        auto* row = new GlassRow(status->label, status->subtitle, false, trailing);
        row->setObjectName(QStringLiteral("about.statusRow"));
        updates->addRow(row);
    }
    layout->addWidget(updates);

    // Privacy.
    auto* privacy = new TitledGlassPanel(localized("Privacy"));
    auto* privacyBody = new QWidget;
    auto* privacyLayout = new QVBoxLayout(privacyBody);
    privacyLayout->setContentsMargins(16, 16, 16, 16);
    privacyLayout->setSpacing(8);
    auto* statement = new TokenText(localized("Tandrel only reads application information from your system. It does not "
                                              "collect or transmit any personal data."),
                                    11, QFont::Normal, Token::secondaryText);
    statement->setWordWrap(true);
    privacyLayout->addWidget(statement);
    privacy->addRow(privacyBody);
    layout->addWidget(privacy);

    // Links.
    auto* links = new QHBoxLayout;
    links->setSpacing(12);
    links->addStretch(1);
    const std::pair<const char*, const std::string*> targets[] = {{"Website", &tandrelWebsiteURL()},
                                                                  {"Support", &tandrelSupportURL()},
                                                                  {"Release Notes", &tandrelChangelogURL()},
                                                                  {"Homebrew Tap", &tandrelHomebrewTapURL()}};
    bool first = true;
    for (const auto& [title, url] : targets) {
        // The bullet goes before every link but the first, so four links get three separators; the
        // stretches on either side keep the row centred.
        if (!first) links->addWidget(about::text("\u2022", 11, QFont::Normal, about::token(Token::tertiaryText)));
        first = false;
        links->addWidget(about::linkButton(localized(title), *url, 11, about::token(Token::accent)));
    }
    links->addStretch(1);
    layout->addLayout(links);
}

}  // namespace tandrel
