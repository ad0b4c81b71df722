#pragma once

#include <QPointer>

#include "trust/UserSourceTrust.h"

class QMessageBox;

namespace tandrel {

// The download approval as a window-modal warning sheet on the application's active window, or
// else its visible main window: the question, the explanation, the selectable details (version,
// source, file and the SHA-256 over two lines), the note, and the check box "Add this app and
// source to Trusted Sources". "Cancel" is the default button, so Return and Escape decline; "Trust
// and Install" has no key. Main thread only.
class QtUserSourceTrustPrompt final : public UserSourceTrustPrompting {
public:
    bool canPresent() const override;
    void present(const UserSourceTrustPrompt& prompt, std::function<void(bool approved, bool addToTrusted)> answered) override;
    void dismiss() override;

    // The sheet on screen, or nullptr.
    QMessageBox* currentSheet() const { return box_; }

private:
    QPointer<QMessageBox> box_;
};

}  // namespace tandrel
