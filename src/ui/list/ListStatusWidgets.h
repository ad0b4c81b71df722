#pragma once

#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "app/list/ListPlaceholderMessages.h"
#include "engine/RefreshPhase.h"
#include "settings/AppState.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tandrel {

class ThemeColour;

// An indeterminate spinner: a ring of fading dots that turns while the widget is shown.
class BusySpinner final : public QWidget {
    Q_OBJECT
public:
    explicit BusySpinner(int edge, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    QTimer timer_;
    int step_ = 0;
};

// The common frame of the list's placeholders: children stacked and centred 14 points apart, the
// whole centred in the space offered and padded by 24. Font sizes are × the text scale.
class PlaceholderWidget : public QWidget {
    Q_OBJECT
public:
    explicit PlaceholderWidget(QWidget* parent = nullptr);

protected:
    // A symbol of `size` points drawn in `colour` (a glyph standing in for the system symbol).
    QLabel* addSymbol(const QString& glyph, double size, const ThemeColour& colour);
    QLabel* addText(const QString& text, double size, QFont::Weight weight, bool secondary, bool wrap = false);
    QPushButton* addButton(const QString& title, std::function<void()> action);
    QVBoxLayout* stack_;
};

// "Scanning…" / "Checking for updates…" under a large spinner.
class UpdatesRefreshingWidget final : public PlaceholderWidget {
    Q_OBJECT
public:
    explicit UpdatesRefreshingWidget(RefreshPhase phase, QWidget* parent = nullptr);
};

// "All Caught Up" with one of twelve messages, drawn once, and an optional "Scan for Updates".
class AllCaughtUpWidget final : public PlaceholderWidget {
    Q_OBJECT
public:
    AllCaughtUpWidget(std::function<void()> scanAction, const ListPlaceholderMessages::RandomIndex& random,
                    QWidget* parent = nullptr);
    std::size_t messageIndex() const { return messageIndex_; }

private:
    std::size_t messageIndex_;
};

// "No Apps in <filter>" with one of six messages, drawn once.
class EmptyCategoryWidget final : public PlaceholderWidget {
    Q_OBJECT
public:
    EmptyCategoryWidget(AppFilter filter, const ListPlaceholderMessages::RandomIndex& random, QWidget* parent = nullptr);
    std::size_t messageIndex() const { return messageIndex_; }

private:
    std::size_t messageIndex_;
};

// The standard view for unavailable content: a symbol, a title, a description and actions.
class UnavailableContentWidget final : public PlaceholderWidget {
    Q_OBJECT
public:
    UnavailableContentWidget(const QString& glyph, const QString& title, const QString& description,
                           QWidget* parent = nullptr);
    // "Error: <message>" in red, small.
    void addErrorLine(const QString& message);
    QPushButton* addAction(const QString& title, std::function<void()> action) { return addButton(title, std::move(action)); }
};

// "Scanning for apps…" under an indeterminate progress indicator.
class ScanningWidget final : public PlaceholderWidget {
    Q_OBJECT
public:
    explicit ScanningWidget(QWidget* parent = nullptr);
};

}  // namespace tandrel
