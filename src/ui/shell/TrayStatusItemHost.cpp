/*
 * Puts status items into the desktop's tray through QSystemTrayIcon, or keeps them as plain data
 * when no tray is used. The host holds a bare pointer to the newest item, which the item's
 * constructor sets and its destructor clears, while the item holds a reference to the host, so the
 * host has to outlive its items. Making an item, destroying the current one and the tray watcher
 * coming or going all end in changed(), which tells the listener to ask showsTrayItem() again.
 */
#include "ui/shell/TrayStatusItemHost.h"

#include <QAction>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>

#include "ui/design/TDPalette.h"

namespace tandrel {

class TrayStatusItem final : public StatusItem {
public:
    TrayStatusItem(TrayStatusItemHost& host, std::vector<StatusMenuItem> menu) : host_(host), items_(std::move(menu)) {
        host_.current_ = this;
        if (!host_.usesTray_) return;
        menu_ = std::make_unique<QMenu>();
        for (const StatusMenuItem& item : items_) {
            // An entry without a title stands for a separator.
            if (item.title.empty()) {
                menu_->addSeparator();
                continue;
            }
            QAction* action = menu_->addAction(QString::fromStdString(item.title));
            if (!item.keyEquivalent.empty()) {
                // A key equivalent of "q" becomes the shortcut "Ctrl+q".
                action->setShortcut(QKeySequence(QStringLiteral("Ctrl+") + QString::fromStdString(item.keyEquivalent)));
            }
            // The lambda holds its own copy of the action, so it does not depend on items_; an
            // entry without an action does nothing when chosen.
            auto run = item.action;
            QObject::connect(action, &QAction::triggered, [run] {
                if (run) run();
            });
        }
        showIcon();
    }
    ~TrayStatusItem() override {
        if (tray_) tray_->hide();
        // If a newer item was made before this one goes, current_ already points to the newer one
        // and has to stay.
        if (host_.current_ == this) {
            // Cleared before changed(), so a listener that asks showsTrayItem() gets false.
            host_.current_ = nullptr;
            host_.changed();
        }
    }

    // A new icon, registered with the tray the desktop has now (after its watcher restarted, the
    // old registration is gone with the old watcher).
    void showIcon() {
        if (!host_.usesTray_) return;
        if (tray_) tray_->hide();
        tray_ = std::make_unique<QSystemTrayIcon>();
        tray_->setContextMenu(menu_.get());
        tray_->setIcon(TrayStatusItemHost::iconWithBadge(appearance_.title));
        tray_->setToolTip(appearance_.accessibilityLabel.empty() ? QStringLiteral("Tandrel")
                                                                 : QString::fromStdString(appearance_.accessibilityLabel));
        tray_->show();
    }

    void setAppearance(const StatusItemAppearance& appearance) override {
        // Kept even without a tray icon: appearance() returns it, and showIcon() applies it to
        // each new icon.
        appearance_ = appearance;
        if (!tray_) return;
        tray_->setIcon(TrayStatusItemHost::iconWithBadge(appearance.title));
        tray_->setToolTip(QString::fromStdString(appearance.accessibilityLabel));
    }
    StatusItemAppearance appearance() const override { return appearance_; }

private:
    TrayStatusItemHost& host_;
    std::vector<StatusMenuItem> items_;
    StatusItemAppearance appearance_;
    std::unique_ptr<QMenu> menu_;
    // Declared after menu_ and so destroyed before it; setContextMenu() does not take ownership,
    // and the icon must not outlast its menu.
    std::unique_ptr<QSystemTrayIcon> tray_;
};

// Whether a tray is used is settled once, here. Without one, no watcher is made and items stay
// plain data.
TrayStatusItemHost::TrayStatusItemHost(bool forceStandIn)
    : usesTray_(!forceStandIn && QSystemTrayIcon::isSystemTrayAvailable()) {
    if (!usesTray_) return;
    // A desktop panel that restarts brings a new StatusNotifier watcher, which knows none of the
    // items registered with the old one.
    trayWatcher_ = std::make_unique<QDBusServiceWatcher>(
        QStringLiteral("org.kde.StatusNotifierWatcher"), QDBusConnection::sessionBus(),
        QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration);
    // The icon is made anew before changed(), so the listener finds the item already registered
    // with the new watcher.
    QObject::connect(trayWatcher_.get(), &QDBusServiceWatcher::serviceRegistered, [this](const QString&) {
        if (current_) current_->showIcon();
        changed();
    });
    QObject::connect(trayWatcher_.get(), &QDBusServiceWatcher::serviceUnregistered, [this](const QString&) { changed(); });
}

TrayStatusItemHost::~TrayStatusItemHost() = default;

StatusItem* TrayStatusItemHost::currentItem() const { return current_; }

bool TrayStatusItemHost::showsTrayItem() const {
    // Availability is asked again each time, since the panel can go away while the program runs.
    return usesTray_ && current_ != nullptr && QSystemTrayIcon::isSystemTrayAvailable();
}

std::unique_ptr<StatusItem> TrayStatusItemHost::createItem(std::vector<StatusMenuItem> menu) {
    // The constructor has set current_ by the time changed() runs, so a listener already sees the
    // new item.
    auto item = std::make_unique<TrayStatusItem>(*this, std::move(menu));
    changed();
    return item;
}

QIcon TrayStatusItemHost::iconWithBadge(const std::string& title) {
    const int size = 64;
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Two arrows chasing each other round a circle, on a disc that holds its own against a light
    // or a dark title bar.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(QStringLiteral("#0a6cd6")));
    painter.drawEllipse(QRectF(1, 1, 62, 62));
    QPen pen(QColor(QStringLiteral("#f4f4f4")), 6, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    const QRectF ring(10, 10, 44, 44);
    // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. The arcs run
    // from 30 to 160 and from 210 to 340 degrees, which leaves two gaps of 50 degrees for the
    // arrowheads.
    painter.drawArc(ring, 30 * 16, 130 * 16);
    painter.drawArc(ring, 210 * 16, 130 * 16);
    painter.setBrush(QColor(QStringLiteral("#f4f4f4")));
    painter.setPen(Qt::NoPen);
    painter.drawPolygon(QPolygonF({QPointF(6, 22), QPointF(20, 22), QPointF(13, 34)}));
    painter.drawPolygon(QPolygonF({QPointF(58, 42), QPointF(44, 42), QPointF(51, 30)}));
    if (!title.empty()) {
        painter.setBrush(TDPalette::qcolor(TDPalette::badgeRed));
        // The badge covers the top right corner, from x 30 to 64 and y 0 to 34, over the disc.
        painter.drawEllipse(QRectF(size - 34, 0, 34, 34));
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // Longer text gets a smaller font to fit the badge: "7" is drawn at 24 pixels, "12" at 18.
        font.setPixelSize(title.size() > 1 ? 18 : 24);
        font.setWeight(QFont::DemiBold);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(QRectF(size - 34, 0, 34, 34), Qt::AlignCenter, QString::fromStdString(title));
    }
    // Painting ends before the pixmap is handed to the icon, which shares its data.
    painter.end();
    return QIcon(pixmap);
}

}  // namespace tandrel
