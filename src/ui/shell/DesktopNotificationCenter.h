#pragma once

#include <QObject>
#include <map>
#include <string>

#include "settings/NotificationManager.h"

namespace tandrel {

// User notifications through the desktop's notification service (org.freedesktop.Notifications on
// the session bus). Where no service runs, the program counts as not authorised and posts nothing.
// A notification with the same identifier replaces the one shown before. Main thread.
class DesktopNotificationCenter final : public UserNotificationCenter {
public:
    static constexpr const char* service = "org.freedesktop.Notifications";
    static constexpr const char* path = "/org/freedesktop/Notifications";

    void requestAuthorization(std::function<void(bool granted, std::optional<std::string> error)> completion) override;
    void getNotificationSettings(std::function<void(NotificationAuthorizationStatus)> completion) override;
    void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override;
    void add(const NotificationRequest& request, std::function<void(std::optional<std::string> error)> completion) override;

    // Whether a notification service answers on the session bus.
    static bool serviceAvailable();

private:
    std::map<std::string, unsigned> shown_;  // identifier -> the service's notification id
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
