#pragma once

#include <QHash>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QSet>
#include <QThreadPool>
#include <filesystem>
#include <memory>

namespace tandrel {

class AppIconCache;
struct AppInstallation;
struct IcnsImage;

// Application icons for the views, over the library's icon cache. Drawing never waits: `cached`
// answers from what is already decoded, and `request` starts at most one load per path on a worker
// thread (the library cache reads the bundle's icon; the PNG is decoded and scaled there), after
// which `iconReady` names the path on the main thread. A bundle without a readable icon is
// remembered as such, so the placeholder stays without new loads. Icons are kept per path and
// revision of the installation (see revisionOf): once an update or a rollback has been read into
// the record, the row asks for the bundle as it is now instead of drawing the icon it had before.
// Decoded icons are kept for the rows drawn most recently (kKeptDecoded, and every icon drawn since
// the last trim, so nothing on screen leaves); one that has left is loaded again like a new one (on
// a worker, from the library's memory cache of encoded icons while that still holds it), its
// placeholder drawn until then: a paint never decodes. Main thread only.
class AppIconProvider final : public QObject {
    Q_OBJECT
public:
    // Icons are kept at most at this edge length in pixels (large enough for the detail header's 80
    // points on a 2× display; a smaller icon keeps its own size) and scaled when drawn.
    static constexpr int kStoredEdge = 160;
    // Decoded icons kept besides those drawn since the last trim: two screens of list rows.
    static constexpr qsizetype kKeptDecoded = 32;

    explicit AppIconProvider(AppIconCache& cache, QObject* parent = nullptr);
    ~AppIconProvider() override;

    // What tells one installed bundle at a path from the one before it: the record's version,
    // build and modification date, which the library reads again after an update or a rollback.
    static QString revisionOf(const AppInstallation& installation);

    // The decoded icon of this revision, a null image for a bundle known to have none, or nothing yet.
    std::optional<QImage> cached(const QString& bundlePath, const QString& revision) const;
    // Starts loading the icon unless it is known or already loading.
    void request(const QString& bundlePath, const QString& revision);
    // Waits for the running loads (tests and shutdown).
    void waitForLoads();

    // The icon a bundle carries, read and decoded now (a null image when it has none). For the few
    // single icons outside the list (an ignored application, the onboarding's offered update).
    static QImage bundleIcon(const std::filesystem::path& bundle);

    // The placeholder: a rounded square in the secondary colour at 20 % with an application glyph.
    static void paintPlaceholder(class QPainter& painter, const QRectF& square, double textScale);
    // The icon or the placeholder, framed to the square and clipped to corners of radius 8.
    void paint(QPainter& painter, const QRectF& square, const QString& bundlePath, const QString& revision, double textScale);
    void paint(QPainter& painter, const QRectF& square, const AppInstallation& installation, double textScale);

Q_SIGNALS:
    void iconReady(const QString& bundlePath);

private:
    // The encoded icon decoded, scaled down to kStoredEdge (a null image for none).
    static QImage decode(const std::shared_ptr<const IcnsImage>& icon);
    void store(const QString& bundlePath, const QString& revision, QImage image);
    void scheduleTrim();
    void trim();

    AppIconCache& cache_;
    // The icon as drawn in a square of one size at one place within a device pixel: the picture
    // framed and clipped to its rounded corners once, then copied as it is while the square keeps
    // its size and fraction (a row that moves by whole pixels, its next paint).
    struct Tile {
        QSizeF square;
        double scale = 0;          // device pixels per point
        QPointF fraction;          // of the square's corner in device pixels
        QImage image;
    };
    struct Stored {
        QString revision;
        QImage image;
        quint64 lastDrawn = 0;  // drawTick_ when it was last drawn or stored
        QList<Tile> tiles;      // the sizes drawn last (a list row, the detail header), newest first
    };
    // Draws a decoded picture through its tile; false where the painter's state asks for the
    // picture to be drawn and clipped there and then.
    static bool paintTile(QPainter& painter, const QRectF& square, const QImage& image, QList<Tile>& tiles);
    static void paintClipped(QPainter& painter, const QRectF& square, const QImage& image);
    QHash<QString, Stored> images_;  // by path: the latest revision loaded
    QSet<QString> loading_;          // path and revision
    quint64 drawTick_ = 0;
    quint64 trimmedAt_ = 0;  // drawTick_ at the last trim
    bool trimPending_ = false;

    QThreadPool pool_;
    std::shared_ptr<AppIconProvider*> alive_;
};

}  // namespace tandrel
