/*
 * Carries out the list's requests to open, show and copy things through detached processes, the
 * session bus and the clipboard. Every program start goes through the one replaceable launcher,
 * whose false result triggers the next fallback, a log line or a false return. Showing an item is
 * the one request that may finish after its method has returned.
 */
#include "ui/list/QtAppWorkspace.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QProcess>
#include <QUrl>
#include <system_error>

#include "base/Log.h"
#include "base/PropertyList.h"
#include "platform/BundleExecutable.h"

namespace tandrel {

namespace {

QString qpath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

}  // namespace

QtAppWorkspace::QtAppWorkspace(QObject* parent)
    : QObject(parent), launcher_([](const QString& program, const QStringList& arguments) {
          return QProcess::startDetached(program, arguments);
      }) {}

std::optional<std::filesystem::path> QtAppWorkspace::bundleExecutable(const std::filesystem::path& bundle) {
    return bundleMainExecutable(bundle);
}

void QtAppWorkspace::open(const std::filesystem::path& bundle) {
    // A missing executable and a failed start both fall through to xdg-open. Success means only
    // that the process was started, not that it kept running.
    if (const auto executable = bundleExecutable(bundle); executable && launcher_(qpath(*executable), {})) return;
    if (!launcher_(QStringLiteral("xdg-open"), {qpath(bundle)}))
        writeLog("Could not open " + bundle.string(), UpdateLogLevel::info, "AppList");
}

void QtAppWorkspace::reveal(const std::filesystem::path& item) {
    // The file manager call takes a URI, so a space in the path becomes %20; the fallback passes
    // the folder as a plain path.
    const QString uri = QUrl::fromLocalFile(qpath(item)).toString(QUrl::FullyEncoded);
    const QString folder = qpath(item.parent_path());
    // Holds copies of the launcher and folder because it may run after this method has returned.
    auto openFolder = [launcher = launcher_, folder] {
        if (!launcher(QStringLiteral("xdg-open"), {folder}))
            writeLog("Could not open the folder " + folder.toStdString(), UpdateLogLevel::info, "AppList");
    };
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return openFolder();
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("ShowItems"));
    // The method's signature is a list of strings followed by one string, so both arguments must
    // be sent, even for a single item.
    call << QStringList{uri} << QString();
    // No answer within 5 seconds counts as an error and opens the folder instead. The watcher is a
    // child of this object, so destroying the workspace first drops the fallback too.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [openFolder](QDBusPendingCallWatcher* done) {
        if (QDBusPendingReply<> reply = *done; reply.isError()) openFolder();
        done->deleteLater();
    });
}

void QtAppWorkspace::copyText(const std::string& text) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

bool QtAppWorkspace::openURL(const Url& url) {
    const std::string scheme = url.scheme();
    // Other schemes, such as file, are refused before xdg-open could pick a handler for them.
    if (scheme != "http" && scheme != "https") return false;
    return launcher_(QStringLiteral("xdg-open"), {QString::fromStdString(url.absoluteString())});
}

}  // namespace tandrel
