#include "ui/list/AppIconProvider.h"

#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <filesystem>

#include "library/AppIconCache.h"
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

std::optional<QImage> AppIconProvider::cached(const QString& bundlePath) const {
    const auto found = images_.constFind(bundlePath);
    if (found == images_.constEnd()) return std::nullopt;
    return *found;
}

void AppIconProvider::request(const QString& bundlePath) {
    if (bundlePath.isEmpty() || images_.contains(bundlePath) || loading_.contains(bundlePath)) return;
    loading_.insert(bundlePath);
    AppIconCache* cache = &cache_;
    QPointer<AppIconProvider> self(this);
    pool_.start([cache, bundlePath, self] {
        QImage image;
        if (AppIconImage icon = cache->icon(std::filesystem::path(bundlePath.toStdString())); icon) {
            QImage decoded;
            if (decoded.loadFromData(reinterpret_cast<const uchar*>(icon->png.data()), qsizetype(icon->png.size())))
                image = decoded.scaled(kStoredEdge, kStoredEdge, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                            .convertToFormat(QImage::Format_ARGB32_Premultiplied);
        }
        QMetaObject::invokeMethod(
            self.data(),
            [self, bundlePath, image] {
                if (!self) return;
                self->loading_.remove(bundlePath);
                self->images_.insert(bundlePath, image);
                Q_EMIT self->iconReady(bundlePath);
            },
            Qt::QueuedConnection);
    });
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

void AppIconProvider::paint(QPainter& painter, const QRectF& square, const QString& bundlePath, double textScale) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(square, 8, 8);
    painter.setClipPath(clip);
    const std::optional<QImage> image = cached(bundlePath);
    if (image && !image->isNull()) {
        QSizeF size = image->size();
        size.scale(square.size(), Qt::KeepAspectRatio);
        const QRectF target(square.center().x() - size.width() / 2, square.center().y() - size.height() / 2,
                            size.width(), size.height());
        painter.drawImage(target, *image);
    } else {
        paintPlaceholder(painter, square, textScale);
        if (!image) request(bundlePath);
    }
    painter.restore();
}

}  // namespace tandrel
