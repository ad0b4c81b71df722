/*
 * Shows the About dialog and keeps its two update switches and its status area in step with the
 * preferences store and the self-update service. The constructor builds the fixed parts once,
 * wires the switches to the store, subscribes to both sources and then calls refresh(). From there
 * data runs one way: a click writes to the store, and a reported change leads to refresh(), which
 * reads the settings and the service state again, sets the switches, has rebuildStatus() refill
 * the status area and fits the height.
 */
#include "ui/about/AboutWindow.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/about/AboutStatus.h"
#include "app/about/TandrelReleasePopup.h"
#include "settings/AppState.h"
#include "settings/Localization.h"
#include "settings/PreferencesStore.h"
#include "ui/about/AboutWidgets.h"
#include "ui/design/ThemeBinding.h"
#include "ui/design/WindowCloseShortcuts.h"

namespace tandrel {

namespace {

using Token = TDPalette::Token;

// The privacy text on a rounded panel-coloured rectangle.
class PrivacyCard final : public QWidget {
protected:
    // The colour is resolved at paint time, not stored, so a repaint after a change of appearance
    // uses the palette then in force.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 8, 8);
        painter.fillPath(path, about::token(Token::panelBackground).resolve());
    }
};

// The button keeps a reference to the application state, which must therefore outlive it, but its
// own copy of the raise callback.
QPushButton* releaseNotesButton(const std::string& title, AppState& appState, const std::function<void()>& raise) {
    auto* button = new QPushButton(QString::fromStdString(localized(title)));
    // Push buttons in a dialog are auto-default, so Enter could press this one; switching that off
    // leaves Enter to the Close button.
    button->setAutoDefault(false);
    QObject::connect(button, &QPushButton::clicked, button, [&appState, raise] { openTandrelReleaseNotes(appState, raise); });
    return button;
}

}  // namespace

// The dependencies are moved into the member first, so the body reads them through d_ and not
// through the emptied parameter.
AboutWindow::AboutWindow(Dependencies dependencies, QWidget* parent) : QDialog(parent), d_(std::move(dependencies)) {
    setObjectName(QStringLiteral("tandrel.about"));
    setWindowTitle(QString::fromStdString(localized("About Tandrel")));
    setFixedWidth(fixedWidth);
    addWindowCloseShortcuts(*this);
    setAutoFillBackground(true);
    bindWindowColour(this, Token::windowBackground);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(24);

    auto* icon = new QLabel;
    icon->setObjectName(QStringLiteral("about.icon"));
    icon->setPixmap(about::applicationIcon(80));
    icon->setFixedSize(80, 80);
    // The pixmap is stretched to the 80 by 80 box, whatever pixel size the icon yields.
    icon->setScaledContents(true);
    layout->addWidget(icon, 0, Qt::AlignHCenter);

    auto* identity = new QVBoxLayout;
    identity->setSpacing(6);
    auto* name = about::text("Tandrel", 28, QFont::Bold, about::token(Token::primaryText));
    name->setObjectName(QStringLiteral("about.name"));
    identity->addWidget(name, 0, Qt::AlignHCenter);
    auto* version = about::text(localized("Version ") + d_.version, 13, QFont::Normal, about::secondary());
    version->setObjectName(QStringLiteral("about.version"));
    identity->addWidget(version, 0, Qt::AlignHCenter);
    layout->addLayout(identity);

    auto* whatsNew = releaseNotesButton("What\u2019s New", d_.appState, d_.raiseMainWindow);
    whatsNew->setObjectName(QStringLiteral("about.whatsNew"));
    layout->addWidget(whatsNew, 0, Qt::AlignHCenter);

    auto* description = about::text(localized("A modern app update manager"), 13, QFont::Normal, about::secondary(), true);
    // The wrapping label takes the full width of the layout, so its text is centred inside it; the
    // labels above are centred as widgets instead.
    description->setAlignment(Qt::AlignHCenter);
    layout->addWidget(description);

    auto* privacy = new QVBoxLayout;
    privacy->setContentsMargins(20, 0, 20, 0);
    privacy->setSpacing(8);
    privacy->addWidget(about::text(localized("PRIVACY"), 11, QFont::DemiBold, about::secondary()));
    auto* card = new PrivacyCard;
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(12, 12, 12, 12);
    cardLayout->addWidget(about::text(localized("Tandrel only reads application information from your system. It does not "
                                                "collect or transmit any personal data."),
                                      12, QFont::Normal, about::secondary(), true));
    privacy->addWidget(card);
    layout->addLayout(privacy);

    auto* boxes = new QVBoxLayout;
    boxes->setContentsMargins(20, 0, 20, 0);
    boxes->setSpacing(10);
    check_ = new QCheckBox(QString::fromStdString(localized("Automatically check for updates")));
    check_->setObjectName(QStringLiteral("about.autoCheck"));
    install_ = new QCheckBox(QString::fromStdString(localized("Automatically download and install updates")));
    install_->setObjectName(QStringLiteral("about.autoInstall"));
    for (QCheckBox* box : {check_, install_}) {
        bindTextColour(box, Token::primaryText);
        boxes->addWidget(box, 0, Qt::AlignLeft);
    }
    // The switches write straight to the store and change nothing else here; whether the install
    // switch is enabled is settled in refresh() once the store reports the change.
    connect(check_, &QCheckBox::toggled, this, [this](bool on) { d_.preferences.setTandrelSelfUpdateCheck(on); });
    connect(install_, &QCheckBox::toggled, this, [this](bool on) { d_.preferences.setTandrelSelfUpdateInstall(on); });
    layout->addLayout(boxes);

    // This container stays for the life of the window, while rebuildStatus() replaces what is in
    // it.
    status_ = new QWidget;
    status_->setObjectName(QStringLiteral("about.status"));
    statusLayout_ = new QVBoxLayout(status_);
    statusLayout_->setContentsMargins(20, 0, 20, 0);
    layout->addWidget(status_);

    auto* close = new QPushButton(QString::fromStdString(localized("Close")));
    close->setObjectName(QStringLiteral("about.close"));
    close->setMinimumHeight(30);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    auto* closeRow = new QVBoxLayout;
    closeRow->setContentsMargins(0, 10, 0, 0);
    closeRow->addWidget(close, 0, Qt::AlignHCenter);
    layout->addLayout(closeRow);

    // The field is ignored: whichever part of the service changed, the whole state is read again.
    serviceChanges_ = d_.service.changed().subscribe([this](SelfUpdateService::Field) { refresh(); });
    // Changes to other preferences are passed over, as they would rebuild the status area and
    // resize the window for nothing.
    storeChanges_ = d_.preferences.didChange.subscribe([this](PreferencesStore::Field field) {
        if (field == PreferencesStore::Field::tandrelSelfUpdateCheck ||
            field == PreferencesStore::Field::tandrelSelfUpdateInstall)
            refresh();
    });
    // The first fill has to come after the switches and the status layout exist, because refresh()
    // uses them without checking for null.
    refresh();
}

AboutWindow::~AboutWindow() = default;

// Safe to repeat, since it derives everything from the current settings and state and keeps
// nothing from the previous call.
void AboutWindow::refresh() {
    const auto& settings = d_.preferences.settings();
    const auto state = d_.service.state();
    // Without the blockers setChecked() would emit toggled, and the handlers would write the value
    // just read back into the store. They last until the end of this method.
    const QSignalBlocker blockCheck(check_), blockInstall(install_);
    check_->setChecked(settings.tandrelSelfUpdateCheck);
    install_->setChecked(settings.tandrelSelfUpdateInstall);
    install_->setEnabled(aboutUpdateSwitches(state, settings.tandrelSelfUpdateCheck).installEnabled);
    rebuildStatus();
    // The height follows the content.
    layout()->activate();
    // Wrapped labels get taller as the width shrinks, so the height is asked for at the fixed
    // width; the plain size hint serves only when no item in the layout depends on width.
    // Activating the layout first makes it take in the rows just replaced.
    resize(fixedWidth, layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(fixedWidth) : sizeHint().height());
}

// Empties the status area and fills it again for the current state, so no row of the previous
// state is left over.
void AboutWindow::rebuildStatus() {
    // takeAt() hands over the layout item but not its widget's deletion, so both are deleted. The
    // checking state nests a row, whose children go first; the row's stretches have no widget, and
    // deleting null does nothing.
    while (QLayoutItem* item = statusLayout_->takeAt(0)) {
        if (QLayout* inner = item->layout()) {
            while (QLayoutItem* child = inner->takeAt(0)) {
                delete child->widget();
                delete child;
            }
        }
        delete item->widget();
        delete item;
    }
    const auto status = aboutWindowStatus(d_.service.state());
    // A hidden container takes no room in the window's layout, so the idle state leaves no gap.
    status_->setVisible(status.kind != AboutStatusKind::none);
    auto progress = [](bool determinate, double value) {
        auto* bar = new QProgressBar;
        bar->setTextVisible(false);
        // A range of 0 to 0 turns the bar into a busy indicator. Otherwise the fraction is counted
        // in thousandths: 0.4567 becomes 456, the rest being cut off.
        bar->setRange(0, determinate ? 1000 : 0);
        if (determinate) bar->setValue(int(value * 1000));
        bar->setObjectName(QStringLiteral("about.progress"));
        return bar;
    };
    // Each state has one line of text, taken from the status computed above; the states differ in
    // size, weight and colour.
    auto line = [&](double size, QFont::Weight weight, const QColor& colour) {
        auto* label = about::text(status.text, size, weight, colour, true);
        label->setObjectName(QStringLiteral("about.statusText"));
        label->setAlignment(Qt::AlignHCenter);
        return label;
    };
    switch (status.kind) {
        case AboutStatusKind::none: break;
        case AboutStatusKind::downloading:
            statusLayout_->setSpacing(6);
            statusLayout_->addWidget(progress(true, status.progress));
            statusLayout_->addWidget(line(12, QFont::Normal, about::secondary()));
            break;
        case AboutStatusKind::installing:
            statusLayout_->setSpacing(6);
            statusLayout_->addWidget(progress(false, 0));
            statusLayout_->addWidget(line(12, QFont::Normal, about::secondary()));
            break;
        // No spacing is set here because a single row has nothing to be spaced from, so a value
        // left by an earlier state does not show.
        case AboutStatusKind::relaunching: statusLayout_->addWidget(line(13, QFont::DemiBold, about::secondary())); break;
        case AboutStatusKind::updateAvailable: {
            statusLayout_->setSpacing(8);
            statusLayout_->addWidget(line(13, QFont::DemiBold, about::token(Token::primaryText)));
            auto* view = releaseNotesButton("View Update", d_.appState, d_.raiseMainWindow);
            view->setObjectName(QStringLiteral("about.viewUpdate"));
            statusLayout_->addWidget(view, 0, Qt::AlignHCenter);
            break;
        }
        // The stretches on both sides keep the small busy bar and its text together in the middle.
        // This is the nested row that the clearing loop above has to take apart.
        case AboutStatusKind::checking: {
            auto* row = new QHBoxLayout;
            auto* spinner = progress(false, 0);
            spinner->setFixedSize(40, 6);
            row->addStretch(1);
            row->addWidget(spinner);
            row->addWidget(line(12, QFont::Normal, about::secondary()));
            row->addStretch(1);
            statusLayout_->addLayout(row);
            break;
        }
        case AboutStatusKind::error:
            statusLayout_->addWidget(line(12, QFont::Normal, TDPalette::qcolor(TDPalette::dangerRed)));
            break;
    }
}

}  // namespace tandrel
