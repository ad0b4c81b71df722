#pragma once

#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/main/ShortcutRecording.h"

class QLabel;
class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace tandrel {

// A strip of keycaps, small (the pane's rows) or large (the recorder); red when invalid.
class ShortcutKeycaps final : public QWidget {
    Q_OBJECT
public:
    ShortcutKeycaps(std::vector<std::string> labels, bool large, bool invalid, QWidget* parent = nullptr);
    void setLabels(std::vector<std::string> labels, bool invalid);
    const std::vector<std::string>& labels() const { return labels_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int keycapWidth(const std::string& label) const;
    std::vector<std::string> labels_;
    bool large_;
    bool invalid_;
};

// A row of the pane: the primary text colour at 2.5 % under the pointer.
class HoverRow final : public QWidget {
    Q_OBJECT
public:
    explicit HoverRow(QWidget* parent = nullptr);
    bool isHovered() const { return hovered_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool hovered_ = false;
};

// A row's chord button: flat, with the accent's fill and border while its recorder is open.
class ChordButton final : public QPushButton {
    Q_OBJECT
public:
    explicit ChordButton(QWidget* parent = nullptr);
    void setEditing(bool editing);
    bool isEditing() const { return editing_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool editing_ = false;
};

// The recorder: a popup under a row's chord button that captures a combination, shows the store's
// verdict and saves a valid one. While it is open the store's recordingID is set, so every
// configured shortcut is detached, and it takes every key (shortcut overrides included).
class ShortcutRecorderPopup final : public QWidget {
    Q_OBJECT
public:
    ShortcutRecorderPopup(KeyboardShortcutStore& store, const ShortcutDefinition& definition, QWidget* parent = nullptr);
    ~ShortcutRecorderPopup() override;

    ShortcutRecordingPopover& recording() { return *popover_; }

Q_SIGNALS:
    void closed();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void sync();

    std::unique_ptr<ShortcutRecordingPopover> popover_;
    ShortcutKeycaps* keycaps_;
    QLabel* keyboardSymbol_;
    QLabel* status_;
    QLabel* message_;
    QPushButton* save_;
    bool closing_ = false;
};

// The keyboard-shortcuts pane of the Preferences window: every shortcut by category, a search,
// the recorder behind each row's chord button, "Remove Shortcut", "Restore Default" and "Restore
// Defaults…". Main thread only.
class KeyboardShortcutsPane final : public QWidget {
    Q_OBJECT
public:
    explicit KeyboardShortcutsPane(KeyboardShortcutStore& store, QWidget* parent = nullptr);

    void setSearch(const QString& text);
    // Opens the recorder of one row (its chord button does the same).
    void openRecorder(const std::string& id);
    ShortcutRecorderPopup* recorder() const { return recorder_; }
    QPushButton* restoreDefaultsButton() const { return restoreAll_; }
    // Rebuilds the rows from the store and the search.
    void rebuild();

    // "Restore Defaults": the confirmation's destructive answer.
    void restoreAllDefaults();
    // A row's "Restore Default"; an error opens the "Shortcut couldn’t be restored" alert.
    void restoreDefault(const std::string& id);

private:
    KeyboardShortcutStore& store_;
    QLineEdit* search_;
    QToolButton* clear_;
    QWidget* rowsHost_;
    QVBoxLayout* rowsLayout_;
    QLabel* noResults_;
    QPushButton* restoreAll_;
    QPointer<ShortcutRecorderPopup> recorder_;
    SignalSubscription storeChanges_;
};

}  // namespace tandrel
