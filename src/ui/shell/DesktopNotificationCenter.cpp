#include "ui/shell/DesktopNotificationCenter.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QVariantMap>

#include "ui/shell/TrayStatusItemHost.h"

namespace tandrel {

bool DesktopNotificationCenter::serviceAvailable() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    return bus.interface()->isServiceRegistered(QString::fromLatin1(service)).value();
}

void DesktopNotificationCenter::requestAuthorization(
    std::function<void(bool granted, std::optional<std::string> error)> completion) {
    const bool available = serviceAvailable();
    if (completion) {
        completion(available, available ? std::nullopt : std::optional<std::string>("No notification service is running."));
    }
}

void DesktopNotificationCenter::getNotificationSettings(std::function<void(NotificationAuthorizationStatus)> completion) {
    if (completion) {
        completion(serviceAvailable() ? NotificationAuthorizationStatus::authorized : NotificationAuthorizationStatus::denied);
    }
}

void DesktopNotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
    QDBusInterface notifications(QString::fromLatin1(service), QString::fromLatin1(path),
                                 QString::fromLatin1(service), QDBusConnection::sessionBus());
    for (const std::string& identifier : identifiers) {
        auto found = shown_.find(identifier);
        if (found == shown_.end()) continue;
        if (notifications.isValid()) notifications.call(QStringLiteral("CloseNotification"), found->second);
        shown_.erase(found);
    }
}

void DesktopNotificationCenter::add(const NotificationRequest& request,
                                    std::function<void(std::optional<std::string> error)> completion) {
    QDBusInterface notifications(QString::fromLatin1(service), QString::fromLatin1(path),
                                 QString::fromLatin1(service), QDBusConnection::sessionBus());
    if (!notifications.isValid()) {
        if (completion) completion("No notification service is running.");
        return;
    }
    const unsigned replaces = shown_.contains(request.identifier) ? shown_[request.identifier] : 0u;
    QVariantMap hints;
    if (!request.defaultSound) hints.insert(QStringLiteral("suppress-sound"), true);
    QDBusReply<unsigned> reply = notifications.call(
        QStringLiteral("Notify"), QStringLiteral("Tandrel"), replaces, QString(), QString::fromStdString(request.title),
        QString::fromStdString(request.body), QStringList(), hints, -1);
    if (!reply.isValid()) {
        if (completion) completion(reply.error().message().toStdString());
        return;
    }
    shown_[request.identifier] = reply.value();
    if (completion) completion(std::nullopt);
}

void WindowIconDockTile::display() {
    if (shown_ == label_) return;
    QApplication::setWindowIcon(TrayStatusItemHost::iconWithBadge(label_.value_or("")));
    shown_ = label_;
}

}  // namespace tandrel
