#include "ui/list/AppIconProvider.h"

#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/ThreadPriority.h"
#include "library/AppIconCache.h"
#include "model/AppInstallation.h"
#include "ui/design/TDPalette.h"

namespace tandrel {

AppIconProvider::AppIconProvider(AppIconCache& cache, QObject* parent)
    : QObject(parent), cache_(cache), alive_(std::make_shared<AppIconProvider*>(this)) {
    pool_.setMaxThreadCount(2);
}

AppIconProvider::~AppIconProvider() {
    *alive_ = nullptr;
    pool_.clear();
    pool_.waitForDone();
}

QString AppIconProvider::revisionOf(const AppInstallation& installation) {
    return QString::fromStdString(installation.currentVersion + "\n" + installation.buildNumber.value_or("") + "\n" +
                                  std::to_string(installation.lastModifiedDate));
}

std::optional<QImage> AppIconProvider::cached(const QString& bundlePath, const QString& revision) const {
    const auto found = images_.constFind(bundlePath);
    if (found == images_.constEnd() || found->revision != revision) return std::nullopt;
    return found->image;
}

QImage AppIconProvider::decode(const AppIconImage& icon) {
    if (!icon) return {};
    QImage decoded;
    if (!decoded.loadFromData(reinterpret_cast<const uchar*>(icon->png.data()), qsizetype(icon->png.size()))) return {};
    // Only ever made smaller: a larger copy would hold more pixels, not more detail.
    if (decoded.width() > kStoredEdge || decoded.height() > kStoredEdge)
        decoded = decoded.scaled(kStoredEdge, kStoredEdge, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return decoded.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

void AppIconProvider::request(const QString& bundlePath, const QString& revision) {
    const QString loadKey = bundlePath + QChar(u'\0') + revision;
    if (bundlePath.isEmpty() || cached(bundlePath, revision) || loading_.contains(loadKey)) return;
    loading_.insert(loadKey);
    AppIconCache* cache = &cache_;
    QPointer<AppIconProvider> self(this);
    pool_.start([cache, bundlePath, revision, loadKey, self] {
        enterBackgroundPriority();  // Qt's pool threads start at the window's priority
        QImage image = decode(cache->icon(std::filesystem::path(bundlePath.toStdString())));
        QMetaObject::invokeMethod(
            self.data(),
            [self, bundlePath, revision, loadKey, image] {
                if (!self) return;
                self->loading_.remove(loadKey);
                self->store(bundlePath, revision, image);
                Q_EMIT self->iconReady(bundlePath);
            },
            Qt::QueuedConnection);
    });
}

void AppIconProvider::store(const QString& bundlePath, const QString& revision, QImage image) {
    // Stored counts as drawn: the row that asked is about to draw it, so no trim before that takes it.
    images_.insert(bundlePath, Stored{revision, std::move(image), ++drawTick_, {}});
    scheduleTrim();
}

void AppIconProvider::scheduleTrim() {
    if (trimPending_ || images_.size() <= kKeptDecoded) return;
    trimPending_ = true;
    // After the paint under way: every icon it draws counts as on screen.
    QMetaObject::invokeMethod(this, [this] { trim(); }, Qt::QueuedConnection);
}

void AppIconProvider::trim() {
    trimPending_ = false;
    // Icons drawn since the last trim are on screen (or about to be), however many they are; of
    // the others, the most recently drawn fill what is left of kKeptDecoded.
    std::vector<std::pair<quint64, QString>> older;
    qsizetype recent = 0;
    for (auto entry = images_.cbegin(); entry != images_.cend(); ++entry) {
        if (entry->lastDrawn > trimmedAt_) ++recent;
        else older.emplace_back(entry->lastDrawn, entry.key());
    }
    trimmedAt_ = drawTick_;
    const std::size_t keep = std::size_t(std::max<qsizetype>(kKeptDecoded - recent, 0));
    if (older.size() <= keep) return;
    std::sort(older.begin(), older.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = keep; i < older.size(); ++i) {
        images_.remove(older[i].second);
    }
}

QImage AppIconProvider::bundleIcon(const std::filesystem::path& bundle) {
    const AppIconImage icon = AppIconCache::loadFromBundle(bundle);
    QImage image;
    if (icon) image.loadFromData(reinterpret_cast<const uchar*>(icon->png.data()), qsizetype(icon->png.size()));
    return image;
}

void AppIconProvider::waitForLoads() { pool_.waitForDone(); }

void AppIconProvider::paintPlaceholder(QPainter& painter, const QRectF& square, double textScale) {
    QColor fill = TDPalette::color(TDPalette::Token::secondaryText);
    fill.setAlphaF(0.2f);
    painter.fillRect(square, fill);
    // The glyph: a small rounded application tile, 15 points × the text scale.
    const double edge = std::min(15.0 * textScale, square.width() * 0.8);
    const QRectF glyph(square.center().x() - edge / 2, square.center().y() - edge / 2, edge, edge);
    painter.setPen(Qt::NoPen);
    painter.setBrush(TDPalette::color(TDPalette::Token::secondaryText));
    painter.drawRoundedRect(glyph, edge * 0.22, edge * 0.22);
}

void AppIconProvider::paint(QPainter& painter, const QRectF& square, const AppInstallation& installation,
                            double textScale) {
    paint(painter, square, QString::fromStdString(installation.installLocation.string()), revisionOf(installation),
          textScale);
}

void AppIconProvider::paintClipped(QPainter& painter, const QRectF& square, const QImage& image) {
    QPainterPath clip;
    clip.addRoundedRect(square, 8, 8);
    painter.setClipPath(clip);
    QSizeF size = image.size();
    size.scale(square.size(), Qt::KeepAspectRatio);
    const QRectF target(square.center().x() - size.width() / 2, square.center().y() - size.height() / 2,
                        size.width(), size.height());
    painter.drawImage(target, image);
}

bool AppIconProvider::paintTile(QPainter& painter, const QRectF& square, const QImage& image, QList<Tile>& tiles) {
    // A tile holds the picture as drawn onto nothing; copied over the row it gives the same pixels
    // as drawing there, as long as the copy only adds it (no opacity, the usual composition) and
    // the device keeps squares square and upright.
    const QTransform& device = painter.deviceTransform();
    if (painter.opacity() != 1.0 || painter.compositionMode() != QPainter::CompositionMode_SourceOver ||
        device.type() > QTransform::TxScale || device.m11() != device.m22() || device.m11() <= 0)
        return false;
    const double scale = device.m11();
    const QPointF corner = device.map(square.topLeft());
    const QPointF whole(std::floor(corner.x()), std::floor(corner.y()));
    const QPointF fraction = corner - whole;
    auto tile = std::ranges::find_if(tiles, [&](const Tile& t) {
        return t.square == square.size() && t.scale == scale && t.fraction == fraction;
    });
    if (tile == tiles.end()) {
        const QSize pixels(int(std::ceil(fraction.x() + square.width() * scale)),
                           int(std::ceil(fraction.y() + square.height() * scale)));
        if (pixels.isEmpty()) return false;
        QImage drawn(pixels, QImage::Format_ARGB32_Premultiplied);
        drawn.fill(Qt::transparent);
        QPainter onTile(&drawn);
        onTile.setRenderHint(QPainter::Antialiasing);
        onTile.setRenderHint(QPainter::SmoothPixmapTransform);
        // The square where it falls within its first device pixel, at the device's scale.
        onTile.setTransform(QTransform(scale, 0, 0, scale, fraction.x() - square.left() * scale,
                                       fraction.y() - square.top() * scale));
        paintClipped(onTile, square, image);
        onTile.end();
        if (tiles.size() >= 2) tiles.removeLast();
        tiles.prepend(Tile{square.size(), scale, fraction, std::move(drawn)});
        tile = tiles.begin();
    } else if (tile != tiles.begin()) {
        tiles.move(tile - tiles.begin(), 0);
        tile = tiles.begin();
    }
    // In device pixels: the tile's first pixel on the square's first whole pixel. (The square's
    // clip is in the tile: like setting it, this drops the clip the painter had.)
    painter.resetTransform();
    painter.setWorldTransform(painter.deviceTransform().inverted());
    painter.setClipping(false);
    painter.drawImage(whole, tile->image);
    return true;
}

void AppIconProvider::paint(QPainter& painter, const QRectF& square, const QString& bundlePath, const QString& revision,
                            double textScale) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Another revision's picture is never drawn: until this one has loaded, the placeholder shows.
    // Nothing is decoded here: an icon that is not decoded (or has left the decoded set) is loaded
    // and decoded on a worker, and its row drawn again when it is ready.
    auto stored = images_.find(bundlePath);
    const bool found = stored != images_.end() && stored->revision == revision;
    if (found) {
        stored->lastDrawn = ++drawTick_;
        scheduleTrim();
    } else {
        request(bundlePath, revision);
    }
    if (found && !stored->image.isNull()) {
        if (!paintTile(painter, square, stored->image, stored->tiles)) paintClipped(painter, square, stored->image);
    } else {
        QPainterPath clip;
        clip.addRoundedRect(square, 8, 8);
        painter.setClipPath(clip);
        paintPlaceholder(painter, square, textScale);
    }
    painter.restore();
}

}  // namespace tandrel
