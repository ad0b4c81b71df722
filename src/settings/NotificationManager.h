#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tandrel {

class MainExecutor;

// What the user allowed the program to show.
enum class NotificationAuthorizationStatus { notDetermined, denied, authorized, provisional, ephemeral };

struct NotificationRequest {
    std::string identifier;
    std::string title;
    std::string body;
    bool defaultSound = true;
    std::optional<std::int64_t> badge;
    // Delivered at once: requests carry no trigger.

    bool operator==(const NotificationRequest&) const = default;
};

// The desktop's user-notification service. Completions may arrive on any thread.
class UserNotificationCenter {
public:
    virtual ~UserNotificationCenter() = default;
    // Asks to show alerts, play sounds and badge the icon, all in one request.
    virtual void requestAuthorization(std::function<void(bool granted, std::optional<std::string> error)> completion) = 0;
    virtual void getNotificationSettings(std::function<void(NotificationAuthorizationStatus)> completion) = 0;
    virtual void removeDeliveredNotifications(const std::vector<std::string>& identifiers) = 0;
    // The completion carries the service's error text when the request could not be added.
    virtual void add(const NotificationRequest& request, std::function<void(std::optional<std::string> error)> completion) = 0;
};

// The badge on the application's icon. Main thread only.
class DockTile {
public:
    virtual ~DockTile() = default;
    // A label, or none to remove the badge.
    virtual void setBadgeLabel(std::optional<std::string> label) = 0;
    virtual void display() = 0;
};

// The program's one gateway to user notifications and the icon badge. It posts a single kind of
// notification, "Updates Available", which replaces the previous one; finished, failed or
// cancelled updates post nothing. Holds no state of its own but the badge count on its way to the
// main thread.
class NotificationManager {
public:
    static constexpr const char* updatesAvailableIdentifier = "tandrel.updatesAvailable";

    NotificationManager(UserNotificationCenter& center, DockTile& dockTile, MainExecutor& main);

    // Asks for permission once at launch. The answer and any error are ignored; `done` (optional)
    // runs when the answer has arrived, on the thread it arrived on.
    void requestAuthorization(std::function<void()> done = {});

    // Posts "Updates Available" for `count` applications when notifications are authorised
    // (provisional or ephemeral permission does not count). Returns at once; the post happens on
    // the main thread.
    void notifyUpdatesAvailable(std::int64_t count);

    // The settings answer of notifyUpdatesAvailable; any thread.
    void handleNotificationSettings(NotificationAuthorizationStatus status, std::int64_t count);

    // Main thread. Nothing when not authorised; otherwise removes the delivered "Updates Available"
    // notification and adds the new one. `done` (optional) gets the service's error, if any, once.
    void postUpdatesAvailable(std::int64_t count, bool authorized,
                              std::function<void(std::optional<std::string> error)> done = {});

    // Any thread: sets the badge on the main thread shortly afterwards. Counts set before the
    // main thread comes to it are drawn once, as the last of them.
    void setDockBadgeCount(std::int64_t count);

    // Main thread: the count as the badge when it is 1 or more, no badge otherwise.
    void updateDockBadge(std::int64_t count);

    // The request for `count` applications, in the chosen language.
    static NotificationRequest updatesAvailableRequest(std::int64_t count);

private:
    UserNotificationCenter& center_;
    DockTile& dockTile_;
    MainExecutor& main_;
    std::mutex badgeLock_;
    std::optional<std::int64_t> pendingBadge_;  // set, and its drawing posted
};

}  // namespace tandrel
