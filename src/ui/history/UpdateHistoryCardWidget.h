#pragma once

#include <QImage>
#include <QWidget>

#include "settings/UpdateHistoryEntry.h"

namespace tandrel {

// One finished update in the history: the icon found for it, the name, "<from> → <to>" as stored,
// the source badge, and when it happened (relative, then the clock time). No actions.
class UpdateHistoryCardWidget final : public QWidget {
public:
    // `now` in seconds since 1970, for the relative time.
    UpdateHistoryCardWidget(const UpdateHistoryEntry& entry, const QImage& icon, double now, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace tandrel
