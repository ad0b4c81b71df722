/*
 * Passes update counts to the notification service and to the icon badge. notifyUpdatesAvailable
 * asks for the current settings, handleNotificationSettings moves the answer to the main thread,
 * and postUpdatesAvailable replaces the delivered notification. Badge counts take a separate path
 * through pendingBadge_, which merges quick changes into one drawing. Callbacks and posted tasks
 * hold a plain `this`, so the manager must outlive them.
 */
#include "settings/NotificationManager.h"

#include <atomic>
#include <memory>

#include "base/MainExecutor.h"
#include "settings/Localization.h"

namespace tandrel {

namespace {

// Wraps a completion so that it runs at most once, however often the service calls it.
template <class... Args, class F>
std::function<void(Args...)> once(F callback) {
    // Shared, because copies of a std::function copy its captures; with a plain flag each copy
    // could fire once. The atomic exchange lets a single caller through even when two threads call
    // together.
    auto fired = std::make_shared<std::atomic<bool>>(false);
    return [fired, callback = std::move(callback)](Args... args) {
        if (fired->exchange(true)) return;
        callback(std::move(args)...);
    };
}

}  // namespace

NotificationManager::NotificationManager(UserNotificationCenter& center, DockTile& dockTile, MainExecutor& main)
    : center_(center), dockTile_(dockTile), main_(main) {}

void NotificationManager::requestAuthorization(std::function<void()> done) {
    center_.requestAuthorization(
        once<bool, std::optional<std::string>>([done = std::move(done)](bool, std::optional<std::string>) {
            if (done) done();
        }));
}

void NotificationManager::notifyUpdatesAvailable(std::int64_t count) {
    center_.getNotificationSettings(once<NotificationAuthorizationStatus>(
        [this, count](NotificationAuthorizationStatus status) { handleNotificationSettings(status, count); }));
}

void NotificationManager::handleNotificationSettings(NotificationAuthorizationStatus status, std::int64_t count) {
    const bool authorized = status == NotificationAuthorizationStatus::authorized;
    main_.post([this, count, authorized] { postUpdatesAvailable(count, authorized); });
}

NotificationRequest NotificationManager::updatesAvailableRequest(std::int64_t count) {
    NotificationRequest request;
    request.identifier = updatesAvailableIdentifier;
    request.title = localized("Updates Available");
    std::string body = localized("%lld app(s) have updates available");
    const std::string number = std::to_string(count);
    // The translation holds the place of the number: for 3, "%lld", four characters long, becomes
    // "3". A translation without it falls back to the English sentence so that the count is not
    // lost.
    if (auto at = body.find("%lld"); at != std::string::npos)
        body.replace(at, 4, number);
    else
        body = number + " app(s) have updates available";
    request.body = std::move(body);
    request.defaultSound = true;
    request.badge = count;
    return request;
}

void NotificationManager::postUpdatesAvailable(std::int64_t count, bool authorized,
                                               std::function<void(std::optional<std::string>)> done) {
    // `done` is not called on this way out.
    if (!authorized) return;
    const NotificationRequest request = updatesAvailableRequest(count);
    center_.removeDeliveredNotifications({request.identifier});
    center_.add(request, once<std::optional<std::string>>([done = std::move(done)](std::optional<std::string> error) {
        if (done) done(std::move(error));
    }));
}

void NotificationManager::setDockBadgeCount(std::int64_t count) {
    {
        const std::scoped_lock lock(badgeLock_);
        // A value still waiting means a task is already posted and will pick up the new count.
        // Setting 3, 5 and 7 before the main thread runs posts one task, which draws 7.
        const bool posted = pendingBadge_.has_value();
        pendingBadge_ = count;
        if (posted) return;
    }
    main_.post([this] {
        std::int64_t latest = 0;
        {
            const std::scoped_lock lock(badgeLock_);
            latest = *pendingBadge_;
            // Read and cleared under one lock, so a count set after this finds the field empty and
            // posts its own task. Drawing happens after the lock is released, so callers do not
            // wait for it.
            pendingBadge_.reset();
        }
        updateDockBadge(latest);
    });
}

void NotificationManager::updateDockBadge(std::int64_t count) {
    dockTile_.setBadgeLabel(count >= 1 ? std::optional<std::string>(std::to_string(count)) : std::nullopt);
    dockTile_.display();
}

}  // namespace tandrel
