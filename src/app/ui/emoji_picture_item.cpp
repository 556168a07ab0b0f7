#include "app/ui/emoji_picture_item.h"

#include <QCache>
#include <QImageReader>
#include <QPainter>
#include <QQuickWindow>
#include <QtMath>
#include <limits>

namespace lumavine {
namespace {

// About 170 pictures at 104 pixels square; the picker shows fewer than that at once.
constexpr qsizetype kCacheBytes = qsizetype{8} * 1024 * 1024;

QCache<QString, QImage>& cache() {
    static QCache<QString, QImage> pictures(kCacheBytes);
    return pictures;
}

}  // namespace

EmojiPictureItem::EmojiPictureItem(QQuickItem* parent) : QQuickPaintedItem(parent) {}

QImage EmojiPictureItem::picture(const QString& file, int pixels) {
    if (file.isEmpty() || pixels <= 0) return {};
    const QString key = file + u'@' + QString::number(pixels);
    if (const QImage* cached = cache().object(key)) return *cached;
    QImageReader reader(file);
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > pixels || size.height() > pixels)) {
        reader.setScaledSize(size.scaled(pixels, pixels, Qt::KeepAspectRatio));
    }
    QImage image = reader.read();
    if (image.isNull()) return {};
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    cache().insert(key, new QImage(image), qMax<qsizetype>(1, image.sizeInBytes()));
    return image;
}

void EmojiPictureItem::setSource(const QUrl& source) {
    if (source == source_) return;
    source_ = source;
    emit sourceChanged();
    load();
}

void EmojiPictureItem::load() {
    const qreal ratio = window() != nullptr ? window()->effectiveDevicePixelRatio() : 1.0;
    const int pixels = qCeil(qMax(width(), height()) * ratio);
    // Until the item has a size, the picture is read as shipped, which tells whether it exists.
    QImage image =
        picture(source_.toLocalFile(), pixels > 0 ? pixels : std::numeric_limits<int>::max());
    if (image.size() == image_.size() && image.cacheKey() == image_.cacheKey()) return;
    image_ = std::move(image);
    emit pictureChanged();
    update();
}

void EmojiPictureItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size()) load();
}

void EmojiPictureItem::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickPaintedItem::itemChange(change, value);
    if (change == ItemSceneChange || change == ItemDevicePixelRatioHasChanged) load();
}

void EmojiPictureItem::paint(QPainter* painter) {
    if (image_.isNull()) return;
    const qreal side = qMin(width(), height());
    const QSizeF size = QSizeF(image_.size()).scaled(side, side, Qt::KeepAspectRatio);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(QRectF((width() - size.width()) / 2, (height() - size.height()) / 2,
                              size.width(), size.height()),
                       image_);
}

}  // namespace lumavine
