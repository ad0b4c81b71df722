#pragma once

#include <QIcon>
#include <functional>
#include <memory>
#include <vector>

#include "app/shell/StatusItemHost.h"

class QDBusServiceWatcher;

namespace tandrel {

class TrayStatusItem;

// Status items as tray icons where the desktop has a tray; where it has none (a bare X server, the
// offscreen platform) each item only keeps its appearance and menu, so the program runs all the same.
class TrayStatusItemHost final : public StatusItemHost {
public:
    // `forceStandIn`: never make a tray icon (tests).
    explicit TrayStatusItemHost(bool forceStandIn = false);
    ~TrayStatusItemHost() override;

    std::unique_ptr<StatusItem> createItem(std::vector<StatusMenuItem> menu) override;

    // The item that exists now, or none (for tests and the screenshot script's checks).
    StatusItem* currentItem() const;
    bool usesTray() const { return usesTray_; }
    // Whether an item is on screen in the desktop's tray now: the program can be brought back from it.
    bool showsTrayItem() const;

    // The program's symbol (light arrows on an accent-blue disc, readable on light and dark bars),
    // with the badge text drawn beside it when there is one; the empty title gives the base icon
    // that the About views show.
    static QIcon iconWithBadge(const std::string& title);

    // Called whenever the item may have come onto the screen or left it: an item made or removed,
    // the desktop's tray watcher gone or back.
    std::function<void()> trayItemChanged;

private:
    friend class TrayStatusItem;
    void changed() const {
        if (trayItemChanged) trayItemChanged();
    }

    bool usesTray_;
    TrayStatusItem* current_ = nullptr;
    std::unique_ptr<QDBusServiceWatcher> trayWatcher_;
};

}  // namespace tandrel
