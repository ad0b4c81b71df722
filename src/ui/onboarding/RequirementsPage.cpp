/*
 * Builds a scrolling page of optional tools and preference switches, and keeps it current from two
 * sources: the statuses held in rows_ and the settings in the preferences store. The constructor
 * creates the widgets once; afterwards render() alone rewrites what changes in them. Showing the
 * page starts the checks. Slow work goes through inBackground() to the pool, its result returns on
 * the main thread, and set() stores it and redraws. A switch writes to the store, whose change
 * signal leads back to render(). The position of a row in rows_ has to equal the numeric value of
 * its Requirement.
 */
#include "ui/onboarding/RequirementsPage.h"
#include "ui/design/FocusRing.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSystemTrayIcon>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/preferences/HelperStatusModel.h"
#include "base/Clock.h"
#include "base/MainExecutor.h"
#include "base/WorkerPool.h"
#include "settings/Localization.h"
#include "settings/PreferencesStore.h"
#include "ui/design/CommandField.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDComponentTokens.h"
#include "ui/design/ThemeBinding.h"
#include "ui/preferences/GlassControls.h"

namespace tandrel {

using Kind = DependencyStatus::Kind;

namespace {

// The fixed wording and look of one row. The strings point to literals, so render() can build a
// fresh copy on each pass without owning or freeing anything.
struct RequirementText {
    const char* icon;
    PaletteColor tint;
    const char* title;
    const char* installedText;
    const char* description;
    const char* actionLabel;
};

// Reads the token at the moment of the call and returns plain channel values. A tile painted with
// them keeps that colour, because its pixmap is drawn once.
PaletteColor resolved(TDPalette::Token token) {
    const QColor colour = TDPalette::color(token);
    return {colour.redF(), colour.greenF(), colour.blueF(), colour.alphaF()};
}

// Used twice for each row: the constructor takes the icon, tint and title from it, and render()
// takes the caption and button wording that go with the current status.
RequirementText requirementText(RequirementsPage::Requirement requirement) {
    switch (requirement) {
        case RequirementsPage::Requirement::homebrew:
            return {"mug", TDPalette::homebrewOrange, "Homebrew", "Installed", "Needed for Homebrew cask updates", "Install"};
        case RequirementsPage::Requirement::mas:
            return {"cart", TDPalette::appStoreBlue, "mas CLI", "Installed", "Needed for App Store updates", "Install"};
        case RequirementsPage::Requirement::helper:
            return {"lock.shield", resolved(TDPalette::Token::accentMuted), "Privileged Helper", "Installed",
                    "Enables silent updates without password prompts", "Install"};
        case RequirementsPage::Requirement::loginItems:
            return {"person.badge.key", resolved(TDPalette::Token::success), "Autostart", "Allowed",
                    "Allow Tandrel's autostart entry to launch it at login", "Open Autostart"};
    }
    // Reached only by a value outside the enum. The strings are empty rather than null because
    // callers turn them into std::string, which must not be built from a null pointer.
    return {"", TDPalette::white, "", "", "", ""};
}

// The 32-point tile of a row's symbol, tinted, on the tint at 12 %.
QLabel* iconTile(const char* symbol, const PaletteColor& tint) {
    const int side = 32;
    const qreal ratio = 2.0;
    QPixmap pixmap(int(side * ratio), int(side * ratio));
    // Has to come before the painter is opened: from then on coordinates are logical, so drawing
    // 32 by 32 fills the 64 by 64 pixels.
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap has undefined contents. Without this fill the corners outside the rounded
    // square could show them.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(TDPalette::qcolor(tint.withAlpha(0.12)));
    painter.drawRoundedRect(QRectF(0, 0, side, side), 7, 7);
    const int size = TDComponentTokens::font(14).pixelSize();
    // Centres the symbol: with a pixel size of 14 the offset is (32 - 14) / 2 = 9 on each side,
    // and the symbol is rendered at 28 pixels to stay sharp at ratio 2. The empty source rectangle
    // means the whole pixmap.
    painter.drawPixmap(QRectF((side - size) / 2.0, (side - size) / 2.0, size, size),
                       tintedSymbol(symbol, int(size * ratio), TDPalette::qcolor(tint)), QRectF());
    // Painting has to end before the label takes its copy of the pixmap.
    painter.end();
    auto* label = new QLabel;
    label->setPixmap(pixmap);
    label->setFixedSize(side, side);
    return label;
}

// Wraps unless `wrap` is false: the page's window has a fixed size, so a longer text (a failure, a
// translation) takes more lines rather than pushing the row's button out.
// The tray switch's line on a desktop that shows no system tray.
constexpr const char* kNoTrayDescription =
    "This desktop has no system tray: the icon cannot appear, and closing the window quits Tandrel";

// The label has no parent yet; the layout it is added to gives it one. Plain text is forced so
// that a message containing markup characters appears literally instead of being interpreted by
// Qt.
QLabel* textLabel(const std::string& text, double size, QFont::Weight weight, const ThemeColour& colour, bool wrap = true) {
    auto* label = new QLabel(QString::fromStdString(text));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    label->setFont(TDComponentTokens::font(size, weight));
    bindTextColour(label, colour);
    return label;
}

// The upper-casing goes through QString because it handles letters beyond ASCII, which a
// translated heading may contain; a bytewise conversion of the UTF-8 text would not.
QWidget* groupHeader(const std::string& text) {
    auto* label = textLabel(QString::fromStdString(text).toUpper().toStdString(), 11, QFont::DemiBold,
                            TDPalette::Token::quaternaryText, false);
    label->setContentsMargins(4, 0, 0, 0);
    return label;
}

QWidget* divider() {
    auto* line = new QWidget;
    line->setFixedHeight(1);
    // A plain child widget does not paint its own window colour unless this is set, so the line
    // would stay invisible.
    line->setAutoFillBackground(true);
    bindWindowColour(line, ThemeColour(TDPalette::Token::primaryText, 0.15));
    return line;
}

}  // namespace

// Starts no check itself; that waits for showEvent(). All rows and switches must exist before the
// subscription and the first render() at the end, since render() dereferences every one of them.
RequirementsPage::RequirementsPage(PreferencesStore& preferences, AdvancedServices services, QWidget* parent)
    : QWidget(parent), preferences_(preferences), services_(std::move(services)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    ringFocusOf(scroll);  // its frameless style shows no focus
    // Lets the canvas follow the viewport's width, so wrapped labels break to fit. This matters
    // because the horizontal scroll bar is off and anything wider would be cut.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto* canvas = new QWidget;
    auto* column = new QVBoxLayout(canvas);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addSpacing(8);
    auto* title =
        textLabel(localized("Optional Setup"), 22, QFont::Bold, TDPalette::Token::primaryText, false);
    title->setObjectName(QStringLiteral("setupTitle"));
    column->addWidget(title, 0, Qt::AlignHCenter);
    auto* intro = textLabel(localized("Set up extra update tools when you need them. You can return to these options in "
                                      "Settings > Advanced."),
                            13, QFont::Normal, TDPalette::Token::tertiaryText);
    intro->setWordWrap(true);
    intro->setAlignment(Qt::AlignHCenter);
    intro->setContentsMargins(40, 0, 40, 0);
    column->addWidget(intro);

    // Recommended.
    auto* recommended = new QVBoxLayout;
    recommended->setContentsMargins(40, 0, 40, 0);
    recommended->setSpacing(6);
    recommended->addWidget(groupHeader(localized("Recommended")));
    auto* requirementsPanel = new GlassPanel(12, 4);
    // The loop fills rows_ by position, while status(), set() and render() index it by the enum's
    // numeric value. The list must therefore follow the enum's order, or a status would appear in
    // another requirement's row.
    const Requirement order[] = {Requirement::homebrew, Requirement::mas, Requirement::helper, Requirement::loginItems};
    for (std::size_t i = 0; i < 4; ++i) {
        const Requirement requirement = order[i];
        const RequirementText text = requirementText(requirement);
        auto* rowWidget = new QWidget;
        rowWidget->setAccessibleName(QString::fromLatin1(text.title));
        auto* rowColumn = new QVBoxLayout(rowWidget);
        rowColumn->setContentsMargins(14, 8, 14, 8);
        rowColumn->setSpacing(6);
        auto* row = new QHBoxLayout;
        row->setSpacing(14);
        rowColumn->addLayout(row);
        auto* tileHost = new QWidget;
        // Larger than the 32-point tile, which sits 4 points in from each edge, so that the badge
        // can hang over the tile's corner without being clipped.
        tileHost->setFixedSize(40, 40);
        auto* tile = iconTile(text.icon, text.tint);
        tile->setParent(tileHost);
        tile->move(4, 4);
        Row& state = rows_[i];
        state.badge = new QLabel(tileHost);
        setSymbolPixmap(state.badge, "checkmark.circle.fill", 12, TDPalette::Token::success);
        state.badge->setFixedSize(14, 14);
        state.badge->setAlignment(Qt::AlignCenter);
        // The radius of 7 is half the badge's 14-point side, which makes the background a full
        // circle that sets the check mark apart from the tile.
        bindStyleSheet(state.badge, [] {
            return QStringLiteral("background: %1; border-radius: 7px;")
                .arg(TDPalette::color(TDPalette::Token::windowBackground).name());
        });
        // Tile inset 4, plus 16 to the tile's centre, plus 12 outwards puts the badge's centre at
        // 32; subtracting half its width gives 25. It spans 25 to 39 and so stays inside the
        // 40-point host.
        state.badge->move(4 + 16 + 12 - 7, 4 + 16 + 12 - 7);
        row->addWidget(tileHost);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(textLabel(text.title, 13, QFont::DemiBold, TDPalette::Token::primaryText));
        // Empty until render() fills it in from the row's status.
        state.caption = textLabel("", 11, QFont::Normal, TDPalette::Token::secondaryText);
        // A caption (a failure's reason) can be selected and copied.
        state.caption->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        texts->addWidget(state.caption);
        row->addLayout(texts, 1);
        state.button = new QPushButton;
        state.button->setFont(TDComponentTokens::font(11));
        // The requirement is captured by value because the loop variable is gone by the time of a
        // click. The helper's status is read at the click, so the same button can check again or
        // install, depending on the latest result.
        connect(state.button, &QPushButton::clicked, this, [this, requirement] {
            switch (requirement) {
                case Requirement::homebrew: requestHomebrewInstall(); break;
                case Requirement::mas: break;  // nothing to install on this system
                case Requirement::helper:
                    // A helper that only is not running, or runs but refuses this account or this
                    // copy, gets checked again once that changed; installing it again would not help.
                    if (status(Requirement::helper).kind == Kind::notRunning ||
                        status(Requirement::helper).kind == Kind::refused)
                        checkRequirements();
                    else
                        installHelper();
                    break;
                case Requirement::loginItems: openLoginItemsSettings(); break;
            }
        });
        row->addWidget(state.button);
        // The command the caption points to, when there is one, in its own field below the row,
        // under the texts and as wide as the row: a path stays whole on its line.
        state.command = new CommandField(CommandField::CopyButton::below);
        state.command->setObjectName(QStringLiteral("onboarding.command"));
        // The indent is the tile host's 40 plus the row's spacing of 14, so the field starts at
        // 54, level with the title and caption above it.
        state.command->setContentsMargins(40 + 14, 0, 0, 0);
        state.command->setVisible(false);
        rowColumn->addWidget(state.command);
        if (i > 0) requirementsPanel->contentLayout()->addWidget(divider());
        requirementsPanel->contentLayout()->addWidget(rowWidget);
    }
    recommended->addWidget(requirementsPanel);
    column->addLayout(recommended);

    // Preferences.
    auto* settings = new QVBoxLayout;
    settings->setContentsMargins(40, 0, 40, 0);
    settings->setSpacing(6);
    settings->addWidget(groupHeader(localized("Preferences")));
    auto* switchesPanel = new GlassPanel(12, 4);
    struct SwitchText {
        const char* icon;
        const char* title;
        const char* description;
    };
    // The index of an entry selects the setter in the toggled handler, the value in render() and
    // the tray check below. Reordering the entries means changing all of these together.
    const SwitchText switchTexts[] = {
        {"power", "Launch at Login", "Start Tandrel when you log in"},
        {"clock.arrow.circlepath", "Auto-Check for Updates", "Periodically scan for new versions"},
        {"menubar.rectangle", "Tray Icon", "Quick access from the system tray"},
    };
    for (int i = 0; i < 3; ++i) {
        auto* rowWidget = new QWidget;
        rowWidget->setAccessibleName(QString::fromLatin1(switchTexts[i].title));
        auto* row = new QHBoxLayout(rowWidget);
        row->setContentsMargins(14, 10, 14, 10);
        row->setSpacing(14);
        row->addWidget(iconTile(switchTexts[i].icon, resolved(TDPalette::Token::accentMuted)));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(textLabel(switchTexts[i].title, 13, QFont::DemiBold, TDPalette::Token::primaryText));
        // Where the desktop shows no tray, the switch says so: the icon it turns on would appear nowhere.
        const bool noTray = i == 2 && !QSystemTrayIcon::isSystemTrayAvailable();
        // The tray is looked up once, while the page is built; one that appears later does not
        // change this line.
        QLabel* description = textLabel(noTray ? kNoTrayDescription : switchTexts[i].description, 12, QFont::Normal,
                                        TDPalette::Token::secondaryText);
        description->setObjectName(i == 2 ? QStringLiteral("onboarding.trayDescription") : QString());
        texts->addWidget(description);
        row->addLayout(texts, 1);
        switches_[i] = new GlassSwitch;
        switches_[i]->setAccessibleName(QString::fromLatin1(switchTexts[i].title));
        // The signal is emitted for changes made from code as well as by the user, which is why
        // render() blocks it while it sets the switches.
        connect(switches_[i], &QAbstractButton::toggled, this, [this, i](bool on) {
            if (i == 0) preferences_.setLaunchAtLoginPreference(on);
            if (i == 1) preferences_.setAutoCheckForUpdates(on);
            if (i == 2) preferences_.setShowMenuBarIcon(on);
        });
        row->addWidget(switches_[i]);
        if (i > 0) switchesPanel->contentLayout()->addWidget(divider());
        switchesPanel->contentLayout()->addWidget(rowWidget);
    }
    settings->addWidget(switchesPanel);
    column->addLayout(settings);
    column->addSpacing(4);
    // Takes up the spare height, so the panels stay together at the top when the viewport is
    // taller than the content.
    column->addStretch(1);
    // Done last because QScrollArea expects the widget's layout to be in place already. The scroll
    // area owns the canvas from here on.
    scroll->setWidget(canvas);

    // The changed field is ignored: any change in the store redraws the whole page.
    storeChanges_ = preferences_.didChange.subscribe([this](PreferencesStore::Field) { render(); });
    render();
}

// Expires the weak pointers held by work still under way, so a result that reaches the main thread
// later is dropped instead of calling into a destroyed page.
RequirementsPage::~RequirementsPage() { alive_.reset(); }

const DependencyStatus& RequirementsPage::status(Requirement requirement) const { return rows_[int(requirement)].status; }
QPushButton* RequirementsPage::button(Requirement requirement) const { return rows_[int(requirement)].button; }
QLabel* RequirementsPage::caption(Requirement requirement) const { return rows_[int(requirement)].caption; }
CommandField* RequirementsPage::command(Requirement requirement) const { return rows_[int(requirement)].command; }

// Checks on every show, not just the first, so a tool installed while the page was hidden is
// noticed on return.
void RequirementsPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    checkRequirements();
}

// Runs `work` on the pool and hands its result to `then` on the main thread. `work` must not touch
// the page or its widgets; `then` may, because it is skipped once the page is gone. Testing
// expired() is enough, as the page is destroyed on that same thread. Callers name T themselves,
// since it cannot be deduced from a lambda.
template <class T>
void RequirementsPage::inBackground(std::function<T()> work, std::function<void(T)> then) {
    // Taken out here so that the worker does not reach through `this`. The executor is held by
    // reference and is not covered by the alive token, so it must outlive the queued work.
    MainExecutor& main = services_.main;
    services_.pool.submit([work = std::move(work), then = std::move(then), &main,
                           alive = std::weak_ptr<int>(alive_)]() mutable {
        T result = work();
        main.post([then = std::move(then), result = std::move(result), alive]() mutable {
            if (!alive.expired()) then(std::move(result));
        });
    });
}

// Every status change passes through here, so stored state and display stay in step. Main thread
// only, as it redraws widgets.
void RequirementsPage::set(Requirement requirement, DependencyStatus status) {
    rows_[int(requirement)].status = std::move(status);
    render();
}

void RequirementsPage::checkRequirements() {
    // Each check writes only its own result; the rows do not go back to "Checking..." first.
    const auto brewProbes = services_.brewProbes;
    // The lambda carries its own brewProbes, so detection on the worker needs nothing from the
    // page.
    inBackground<DependencyStatus>([brewProbes] { return detectTool(brewProbes); },
                                   [this](DependencyStatus s) { set(Requirement::homebrew, std::move(s)); });
    set(Requirement::mas, masStatusOnThisSystem());
    inBackground<DependencyStatus>(
        [model = HelperStatusModel(services_.helper, services_.clock)] {
            DependencyStatus status = model.check();
            // Another version is offered as an installation here.
            if (status.kind == Kind::outdated) status.kind = Kind::notInstalled;
            // render() gives an outdated status the same wording as an installed one. As
            // notInstalled the row offers "Install" instead, and the click goes on to
            // installHelper().
            return status;
        },
        [this](DependencyStatus s) { set(Requirement::helper, std::move(s)); });
    checkLoginItems(0);
}

// A delay of 0 reads the setting without sleeping, though still by way of the pool;
// openLoginItemsSettings() passes 3.
void RequirementsPage::checkLoginItems(double delay) {
    // The wait runs on the pool; the settings are read back on the main thread.
    Clock& clock = services_.clock;
    // The bool carries no information: inBackground() stores the result in a variable, so T cannot
    // be void.
    inBackground<bool>(
        [&clock, delay] {
            if (delay > 0) clock.sleepFor(delay);
            return true;
        },
        [this](bool) {
            // Without a loginItemAllowed function the entry counts as not allowed, and the row
            // keeps offering the settings.
            const bool allowed = services_.loginItemAllowed && services_.loginItemAllowed();
            set(Requirement::loginItems, allowed ? DependencyStatus{Kind::installed, {}} : DependencyStatus{Kind::notInstalled, {}});
        });
}

void RequirementsPage::requestHomebrewInstall() {
    // The callback is optional, and the row takes the message below either way. The button then
    // reads "Retry" and leads back here; the next check replaces the message with what it finds.
    if (services_.requestHomebrewInstallation) services_.requestHomebrewInstallation();
    set(Requirement::homebrew,
        DependencyStatus::failed("Install from brew.sh, then return to Tandrel. No command or website was opened, and "
                                 "Tandrel did not request a password."));
}

// The installing status is set before the work is queued, so it cannot overwrite the outcome. The
// status that repair() reports then takes its place.
void RequirementsPage::installHelper() {
    set(Requirement::helper, {Kind::installing, {}});
    inBackground<DependencyStatus>(
        [model = HelperStatusModel(services_.helper, services_.clock)] { return model.repair().status; },
        [this](DependencyStatus s) { set(Requirement::helper, std::move(s)); });
}

void RequirementsPage::openLoginItemsSettings() {
    if (services_.openLoginItemsSettings) services_.openLoginItemsSettings();
    // One delayed look, with no polling. A change made after it shows up at the next full check,
    // for example when the page is shown again.
    checkLoginItems(3);
}

// Rewrites all rows and switches from the stored statuses and settings and changes neither, so it
// can be repeated freely once the widgets exist.
void RequirementsPage::render() {
    const Requirement order[] = {Requirement::homebrew, Requirement::mas, Requirement::helper, Requirement::loginItems};
    for (Requirement requirement : order) {
        Row& row = rows_[int(requirement)];
        const RequirementText text = requirementText(requirement);
        std::string caption;
        ThemeColour colour = TDPalette::Token::secondaryText;
        std::string button;
        // There is no default case: a kind added without one here would leave both the caption and
        // the button's title empty.
        switch (row.status.kind) {
            case Kind::checking:
                caption = localized("Checking...");
                button = "...";
                break;
            case Kind::installed:
            case Kind::outdated:
                caption = text.installedText;
                colour = TDPalette::Token::success;
                button = localized("Done");
                break;
            case Kind::notInstalled:
                caption = text.description;
                button = text.actionLabel;
                break;
            case Kind::installing:
                caption = localized("Installing...");
                button = "...";
                break;
            case Kind::failed:
                // The reason comes with the status itself, unlike the fixed texts above, so
                // whoever sets a failure must supply wording fit to be shown.
                caption = row.status.message;
                colour = QColor(Qt::red);
                button = localized("Retry");
                break;
            case Kind::needsRepair:
            case Kind::unavailable:
            case Kind::notRunning:
            case Kind::refused:
                caption = row.status.message;
                button = dependencyButtonTitle(row.status, true);
                break;
        }
        // An empty command hides the field. Its previous text may remain in it, but is replaced
        // before the field is filled for another command.
        const bool hasCommand = !row.status.command.empty();
        row.command->setVisible(hasCommand);
        if (hasCommand) {
            row.command->setCommand(QString::fromStdString(row.status.command));
            // The kind alone picks the wording: a helper that is not running gets a single command
            // to start it, any other status with a command gets the set-up wording.
            const bool starts = row.status.kind == Kind::notRunning;
            row.command->setAccessibleNames(
                QString::fromStdString(localized(starts ? "Command that starts the helper" : "Commands that set up the helper")),
                QString::fromStdString(localized(starts ? "Copy the command that starts the helper"
                                                        : "Copy the commands that set up the helper")));
        }
        row.caption->setText(QString::fromStdString(caption));
        bindTextColour(row.caption, colour);
        row.button->setText(QString::fromStdString(button));
        row.button->setEnabled(!dependencyButtonDisabled(row.status));
        // An unavailable requirement loses its button altogether; in the other states it stays
        // visible and is at most disabled.
        row.button->setVisible(row.status.kind != Kind::unavailable);
        // Stricter than the caption: an outdated status reads as installed but gets no check mark.
        row.badge->setVisible(row.status.kind == Kind::installed);
    }
    const Settings& s = preferences_.settings();
    // In the order of the switches built by the constructor: login, automatic checks, tray icon.
    const bool values[] = {s.launchAtLogin, s.autoCheckForUpdates, s.showMenuBarIcon};
    for (int i = 0; i < 3; ++i) {
        // Without the blocker, setChecked() would emit toggled and write the value straight back
        // to the store it was just read from. If automatic checks are turned off elsewhere,
        // values[1] is false and the second switch moves silently. The block ends with each pass
        // of the loop, so user clicks still get through.
        const QSignalBlocker blocker(switches_[i]);
        switches_[i]->setChecked(values[i]);
    }
}

}  // namespace tandrel
