#include "ui/list/AppIconProvider.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "library/AppIconCache.h"
#include "library/IcnsReader.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

const QString kRevision = QStringLiteral("1.0\n100\n0");

QString bundle(int n) { return QStringLiteral("/Applications/App %1.app").arg(n); }

// Each bundle's icon is one colour of its own.
QColor colourOf(int n) { return QColor(QColor::fromHsv((n * 37) % 360, 200, 200).rgb()); }

std::string png(const QColor& colour) {
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

struct IconProvider {
    std::atomic<int> loads{0};
    AppIconCache cache;
    AppIconProvider provider{cache};

    explicit IconProvider(std::size_t encodedLimit)
        : cache(
              [this](const std::filesystem::path& path) -> AppIconImage {
                  ++loads;
                  const std::string name = path.stem().string();  // "App <n>"
                  return std::make_shared<IcnsImage>(IcnsImage{png(colourOf(std::stoi(name.substr(4)))), 16, 16});
              },
              encodedLimit) {}
    ~IconProvider() { provider.waitForLoads(); }

    // The colour drawn at the middle of the icon's square.
    QColor draw(int n) {
        QImage canvas(32, 32, QImage::Format_ARGB32_Premultiplied);
        canvas.fill(Qt::white);
        QPainter painter(&canvas);
        provider.paint(painter, QRectF(0, 0, 32, 32), bundle(n), kRevision, 1.0);
        painter.end();
        return canvas.pixelColor(16, 16);
    }
    // The end of an event-loop turn: finished loads are stored, then the decoded icons trimmed.
    void endTurn() {
        provider.waitForLoads();
        for (int i = 0; i < 3; ++i) QCoreApplication::sendPostedEvents();
    }
    bool decoded(int n) const { return provider.cached(bundle(n), kRevision).has_value(); }
    int decodedCount(int upTo) const {
        int count = 0;
        for (int n = 0; n < upTo; ++n) count += decoded(n) ? 1 : 0;
        return count;
    }
};

constexpr int kMany = int(AppIconProvider::kKeptDecoded) + 8;

// Rows drawn one after another: the decoded icons of those drawn longest ago leave. Drawn again,
// such an icon shows the placeholder (a paint never decodes: the icon is decoded on a worker), and
// its picture once the load has come back, the next time its row is drawn. The load reads the
// bundle again only when the encoded memory cache no longer holds the icon.
TEST(AppIconProvider, AnIconThatLeftShowsItsPlaceholderUntilDecodedAgain) {
    struct Case {
        const char* name;
        std::size_t encodedLimit;
        bool bundleReadAgain;
    };
    for (const Case& c : {Case{"encoded icon still in memory", AppIconMemoryCache::kDefaultCountLimit, false},
                          Case{"encoded icon gone too", 4, true}}) {
        SCOPED_TRACE(c.name);
        IconProvider icons(c.encodedLimit);
        for (int n = 0; n < kMany; ++n) {
            EXPECT_NE(icons.draw(n), colourOf(n));  // the placeholder until the first load
            icons.endTurn();
            EXPECT_EQ(icons.draw(n), colourOf(n));
            icons.endTurn();
        }
        EXPECT_EQ(icons.loads.load(), kMany);
        EXPECT_EQ(icons.decodedCount(kMany), AppIconProvider::kKeptDecoded);
        ASSERT_FALSE(icons.decoded(0));

        EXPECT_NE(icons.draw(0), colourOf(0));
        EXPECT_FALSE(icons.decoded(0));  // nothing was decoded while drawing
        int readies = 0;
        const auto counting = QObject::connect(&icons.provider, &AppIconProvider::iconReady,
                                               [&readies](const QString& path) { readies += path == bundle(0) ? 1 : 0; });
        icons.endTurn();
        QObject::disconnect(counting);
        EXPECT_EQ(readies, 1);  // the row is told to draw again
        EXPECT_EQ(icons.draw(0), colourOf(0));
        EXPECT_EQ(icons.loads.load(), c.bundleReadAgain ? kMany + 1 : kMany);
    }
}

// Every icon drawn in one turn stays decoded, however many there are (a tall window); the next
// trim keeps those drawn since the last one and fills the rest with the most recent.
TEST(AppIconProvider, IconsOnScreenStayDecoded) {
    IconProvider icons(AppIconMemoryCache::kDefaultCountLimit);
    for (int n = 0; n < kMany; ++n) icons.draw(n);
    icons.endTurn();
    for (int n = 0; n < kMany; ++n) EXPECT_EQ(icons.draw(n), colourOf(n)) << n;
    icons.endTurn();
    EXPECT_EQ(icons.decodedCount(kMany), kMany);

    for (int n = kMany - 4; n < kMany; ++n) icons.draw(n);
    icons.endTurn();
    EXPECT_EQ(icons.decodedCount(kMany), AppIconProvider::kKeptDecoded);
    for (int n = kMany - 4; n < kMany; ++n) EXPECT_TRUE(icons.decoded(n)) << n;
    EXPECT_EQ(icons.loads.load(), kMany);
}

// A picture with detail everywhere, so that any other sampling, framing or corner shows.
std::string patterned(int seed) {
    QImage image(64, 48, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixelColor(x, y, QColor((x * 37 + seed * 91) % 256, (y * 53 + seed * 17) % 256, (x * y + seed) % 256,
                                             128 + (x + y) % 128));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// An icon drawn again where it was, elsewhere, at another size or on a denser display, and one whose
// bundle changed, shows exactly the pixels of its picture framed and clipped to the square there.
TEST(AppIconProvider, AnIconDrawsAsItsPictureClippedInPlace) {
    int seed = 1;
    AppIconCache cache([&](const std::filesystem::path&) -> AppIconImage {
        return std::make_shared<IcnsImage>(IcnsImage{patterned(seed), 64, 48});
    });
    AppIconProvider provider(cache);
    const test::TempDir home;
    const std::filesystem::path app = home / "App.app";
    std::filesystem::create_directories(app);
    const QString path = QString::fromStdString(app.string());
    const auto canvas = [](double ratio) {
        QImage image(QSize(120, 120) * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(QColor(30, 120, 200));
        return image;
    };
    const auto drawn = [&](const QRectF& square, double ratio, const QString& revision) {
        QImage image = canvas(ratio);
        QPainter painter(&image);
        provider.paint(painter, square, path, revision, 1.0);
        painter.end();
        return image;
    };
    const auto expected = [&](const QRectF& square, double ratio) {
        QImage picture;
        picture.loadFromData(QByteArray::fromStdString(patterned(seed)));
        picture = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QImage image = canvas(ratio);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(square, 8, 8);
        painter.setClipPath(clip);
        QSizeF size = picture.size();
        size.scale(square.size(), Qt::KeepAspectRatio);
        painter.drawImage(QRectF(square.center() - QPointF(size.width(), size.height()) / 2, size), picture);
        painter.end();
        return image;
    };
    const auto load = [&](const QString& revision) {
        drawn(QRectF(0, 0, 32, 32), 1, revision);  // asks for it
        provider.waitForLoads();
        QCoreApplication::sendPostedEvents();
    };

    load(kRevision);
    for (const double ratio : {1.0, 2.0, 1.5}) {
        for (const QRectF& square : {QRectF(0, 0, 32, 32), QRectF(4, 10.5, 32, 32), QRectF(4, 11.5, 32, 32),
                                     QRectF(3.25, 7.75, 32, 32), QRectF(10, 20, 80, 80), QRectF(4, 10.5, 32, 32)}) {
            SCOPED_TRACE(testing::Message() << ratio << " " << square.x() << "," << square.y() << " " << square.width());
            EXPECT_TRUE(drawn(square, ratio, kRevision) == expected(square, ratio));
        }
    }

    // The bundle is replaced by an update: its icon is read again.
    seed = 2;
    std::filesystem::last_write_time(app, std::filesystem::last_write_time(app) - std::chrono::hours(1));
    const QString updated = QStringLiteral("2.0\n200\n1");
    load(updated);
    const QRectF square(4, 10.5, 32, 32);
    EXPECT_TRUE(drawn(square, 1, updated) == expected(square, 1));
}

}  // namespace
}  // namespace tandrel
