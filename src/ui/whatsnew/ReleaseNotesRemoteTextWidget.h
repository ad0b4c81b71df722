#pragma once

#include <QWidget>
#include <memory>

#include "base/Observable.h"

class QVBoxLayout;

namespace tandrel {

class ReleaseNotesRemoteTextView;

// Release notes loaded from their web page: a spinner with "Loading release notes…", the failure
// notice, "No release notes were provided for this version.", or the notes as selectable,
// scrolling plain text. Loads while it is on screen (see ReleaseNotesRemoteTextView).
class ReleaseNotesRemoteTextWidget final : public QWidget {
public:
    explicit ReleaseNotesRemoteTextWidget(std::shared_ptr<ReleaseNotesRemoteTextView> view, QWidget* parent = nullptr);
    ~ReleaseNotesRemoteTextWidget() override;

    ReleaseNotesRemoteTextView& view() const { return *view_; }
    void render();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    std::shared_ptr<ReleaseNotesRemoteTextView> view_;
    QVBoxLayout* layout_ = nullptr;
    SignalSubscription changes_;
};

}  // namespace tandrel
