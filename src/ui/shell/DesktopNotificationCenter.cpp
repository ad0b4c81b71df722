/*
 * Posts, replaces and closes desktop notifications over D-Bus, and draws the badge on the window
 * icon. Calls that need an answer go through whenAnswered(), which returns at once and runs a
 * callback when the reply arrives. add() turns the caller's identifier into the service's number:
 * awaited_ holds the newest request for an identifier until its reply comes, then shown_ holds the
 * number, which later calls use to replace or close the notification.
 */
#include "ui/shell/DesktopNotificationCenter.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QVariantMap>

#include "ui/shell/TrayStatusItemHost.h"

namespace tandrel {

DesktopNotificationCenter::DesktopNotificationCenter(QDBusConnection bus) : bus_(std::move(bus)) {}

// The watcher is a child of answers_, and answers_ is also the connection's context. Destroying
// the center therefore destroys pending watchers too, and callbacks that captured `this` cannot
// run afterwards.
void DesktopNotificationCenter::whenAnswered(const QDBusMessage& call,
                                             std::function<void(const QDBusMessage& answer)> answer) {
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), &answers_);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &answers_,
                     [watcher, answer = std::move(answer)] {
                         // The deletion waits for the event loop, so the watcher is still valid
                         // for reply() on the next line.
                         watcher->deleteLater();
                         answer(watcher->reply());
                     });
}

// Without a bus connection the answer is given before this returns; otherwise it comes later.
// Callers must cope with both.
void DesktopNotificationCenter::whenServiceKnown(std::function<void(bool available)> answer) {
    if (!bus_.isConnected()) {
        answer(false);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    call << QString::fromLatin1(service);
    whenAnswered(call, [answer = std::move(answer)](const QDBusMessage& reply) {
        // An error reply or one without arguments counts as "not available"; the emptiness check
        // has to precede constFirst().
        answer(reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
               reply.arguments().constFirst().toBool());
    });
}

void DesktopNotificationCenter::requestAuthorization(
    std::function<void(bool granted, std::optional<std::string> error)> completion) {
    whenServiceKnown([completion = std::move(completion)](bool available) {
        if (completion) {
            completion(available, available ? std::nullopt : std::optional<std::string>("No notification service is running."));
        }
    });
}

// There is no permission to ask for here, so a running service means authorized and a missing one
// denied.
void DesktopNotificationCenter::getNotificationSettings(std::function<void(NotificationAuthorizationStatus)> completion) {
    whenServiceKnown([completion = std::move(completion)](bool available) {
        if (completion) completion(available ? NotificationAuthorizationStatus::authorized : NotificationAuthorizationStatus::denied);
    });
}

void DesktopNotificationCenter::close(unsigned notification) {
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                                       QString::fromLatin1(service), QStringLiteral("CloseNotification"));
    call << notification;
    bus_.send(call);  // its answer says nothing we act on
}

// Unknown identifiers are skipped. Without a connection the entry is still forgotten, only no
// close call is sent.
void DesktopNotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
    for (const std::string& identifier : identifiers) {
        awaited_.erase(identifier);  // an id still on its way is closed when it comes
        auto found = shown_.find(identifier);
        if (found == shown_.end()) continue;
        if (bus_.isConnected()) close(found->second);
        shown_.erase(found);
    }
}

void DesktopNotificationCenter::add(const NotificationRequest& request,
                                    std::function<void(std::optional<std::string> error)> completion) {
    if (!bus_.isConnected()) {
        if (completion) completion("No notification service is running.");
        return;
    }
    // The number 0 tells the service to make a new notification; any other asks it to replace that
    // one.
    const auto shown = shown_.find(request.identifier);
    const unsigned replaces = shown != shown_.end() ? shown->second : 0u;
    QVariantMap hints;
    if (!request.defaultSound) hints.insert(QStringLiteral("suppress-sound"), true);
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                                       QString::fromLatin1(service), QStringLiteral("Notify"));
    // The order and types of these arguments are fixed by the Notify method, so the id must stay
    // unsigned. The final -1 leaves the display time to the service.
    call << QStringLiteral("Tandrel") << replaces << QString() << QString::fromStdString(request.title)
         << QString::fromStdString(request.body) << QStringList() << hints << -1;
    // Numbers the request so its reply can be told from others for the same identifier. If
    // requests 1 and 2 for a new identifier are both pending, awaited_ holds 2: reply 1 is closed
    // on arrival, reply 2 goes into shown_.
    const std::uint64_t number = ++requests_;
    awaited_[request.identifier] = number;
    whenAnswered(call, [this, identifier = request.identifier, number,
                        completion = std::move(completion)](const QDBusMessage& reply) {
        const auto awaited = awaited_.find(identifier);
        const bool newest = awaited != awaited_.end() && awaited->second == number;
        if (newest) awaited_.erase(awaited);
        // A failed call leaves shown_ alone, so an earlier notification under this identifier can
        // still be replaced or closed.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            if (completion) completion(reply.errorMessage().toStdString());
            return;
        }
        const unsigned notification = reply.arguments().constFirst().toUInt();
        if (newest)
            shown_[identifier] = notification;
        else
            close(notification);
        if (completion) completion(std::nullopt);
    });
}

// Setting a label only stores it; the icon changes here. With "3" already drawn, another "3"
// returns early. No label is passed on as empty badge text.
void WindowIconDockTile::display() {
    if (shown_ == label_) return;
    QApplication::setWindowIcon(TrayStatusItemHost::iconWithBadge(label_.value_or("")));
    shown_ = label_;
}

}  // namespace tandrel
