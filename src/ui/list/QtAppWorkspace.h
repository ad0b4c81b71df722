#pragma once

#include <QObject>
#include <functional>

#include "app/list/AppWorkspace.h"

namespace tandrel {

// The desktop services of the application list on Linux: an application bundle is opened by
// starting the executable its Info.plist names (a bundle made for another system will not start),
// else by handing the bundle to `xdg-open`; an item is shown in the file manager through the
// freedesktop FileManager1 `ShowItems` call on the session bus, else its folder is opened; the
// clipboard is Qt's. Main thread only. Nothing here waits: the D-Bus answer arrives later.
class QtAppWorkspace final : public QObject, public AppWorkspace {
    Q_OBJECT
public:
    // Starts a program detached, without a shell; false when it could not be started.
    using Launcher = std::function<bool(const QString& program, const QStringList& arguments)>;

    explicit QtAppWorkspace(QObject* parent = nullptr);
    // For tests: what starts programs (the default is QProcess::startDetached).
    void setLauncher(Launcher launcher) { launcher_ = std::move(launcher); }

    void open(const std::filesystem::path& bundle) override;
    void reveal(const std::filesystem::path& item) override;
    void copyText(const std::string& text) override;
    // Starts `xdg-open` with the address.
    bool openURL(const Url& url) override;

    // The bundle's main executable, when its Info.plist names one that exists (a bare file name,
    // never a path leading out of Contents/MacOS).
    static std::optional<std::filesystem::path> bundleExecutable(const std::filesystem::path& bundle);

private:
    Launcher launcher_;
};

}  // namespace tandrel
