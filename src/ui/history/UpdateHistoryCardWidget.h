#pragma once

#include <QImage>
#include <QLabel>
#include <QWidget>

#include "settings/UpdateHistoryEntry.h"

namespace tandrel {

// One finished update in the history: the icon found for it, the name, "<from> → <to>" as stored,
// the source badge, and when it happened (relative, then the clock time). No actions.
class UpdateHistoryCardWidget final : public QWidget {
public:
    // `now` in seconds since 1970, for the relative time. A null icon leaves the square empty
    // until setIcon gives one.
    UpdateHistoryCardWidget(const UpdateHistoryEntry& entry, const QImage& icon, double now, QWidget* parent = nullptr);

    void setIcon(const QImage& icon);
    bool hasIcon() const { return hasIcon_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* icon_ = nullptr;
    bool hasIcon_ = false;
};

}  // namespace tandrel
