#pragma once

#include <QDBusConnection>
#include <QObject>
#include <cstdint>
#include <map>
#include <string>

#include "settings/NotificationManager.h"

namespace tandrel {

// User notifications through the desktop's notification service (org.freedesktop.Notifications on
// the session bus). Where no service runs, the program counts as not authorised and posts nothing.
// A notification with the same identifier replaces the one shown before. Main thread.
//
// Nothing here waits for the bus: every call is sent and its answer taken when it comes, so a
// slow or hung notification service never holds the window. The completions run on the main
// thread, and never after the center is gone.
class DesktopNotificationCenter final : public UserNotificationCenter {
public:
    static constexpr const char* service = "org.freedesktop.Notifications";
    static constexpr const char* path = "/org/freedesktop/Notifications";

    explicit DesktopNotificationCenter(QDBusConnection bus = QDBusConnection::sessionBus());

    void requestAuthorization(std::function<void(bool granted, std::optional<std::string> error)> completion) override;
    void getNotificationSettings(std::function<void(NotificationAuthorizationStatus)> completion) override;
    void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override;
    void add(const NotificationRequest& request, std::function<void(std::optional<std::string> error)> completion) override;

private:
    // Whether a notification service owns its name on the bus, once the bus says.
    void whenServiceKnown(std::function<void(bool available)> answer);
    // Sends the call and hands its answer to `answer` when it comes.
    void whenAnswered(const QDBusMessage& call, std::function<void(const QDBusMessage& answer)> answer);
    void close(unsigned notification);

    QDBusConnection bus_;
    QObject answers_;  // the context of every awaited answer: none is taken once the center is gone
    std::map<std::string, unsigned> shown_;  // identifier -> the service's notification id
    // identifier -> the newest request still awaiting the service's id. An answer that is no
    // longer the newest (a later request or a removal came first) is closed when it comes.
    std::map<std::string, std::uint64_t> awaited_;
    std::uint64_t requests_ = 0;
};

// The icon badge: drawn on the application's window icon (what the task bar shows). A label that
// is already shown is not drawn again (every window is told of a new icon).
class WindowIconDockTile final : public DockTile {
public:
    void setBadgeLabel(std::optional<std::string> label) override { label_ = std::move(label); }
    void display() override;
    const std::optional<std::string>& badgeLabel() const { return label_; }

private:
    std::optional<std::string> label_;
    std::optional<std::optional<std::string>> shown_;  // the label on the icon, once one is
};

}  // namespace tandrel
