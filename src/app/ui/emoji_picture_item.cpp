#include "app/ui/emoji_picture_item.h"

#include <QCache>
#include <QImageReader>
#include <QPainter>
#include <QQuickWindow>
#include <QtMath>

namespace lumavine {
namespace {

// About 2,400 pictures at 58 pixels square (the picker's cells at twice the pixels): the cells a
// search shows as it is typed and deleted again stay decoded.
constexpr qsizetype kCacheBytes = qsizetype{32} * 1024 * 1024;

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
    // Read as shipped, then scaled: the reader's own scaling of a PNG, row by row as it is read,
    // takes longer than the whole decode.
    QImage image = QImageReader(file).read();
    if (image.isNull()) return {};
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (image.width() > pixels || image.height() > pixels) {
        image = image.scaled(pixels, pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    cache().insert(key, new QImage(image), qMax<qsizetype>(1, image.sizeInBytes()));
    return image;
}

void EmojiPictureItem::setSource(const QUrl& source) {
    if (source == source_) return;
    source_ = source;
    emit sourceChanged();
    load();
    updateFallback();
}

void EmojiPictureItem::updateFallback() {
    const bool fallback = source_.isEmpty() || (width() > 0 && image_.isNull());
    if (fallback == fallback_) return;
    fallback_ = fallback;
    emit fallbackChanged();
}

void EmojiPictureItem::load() {
    const qreal ratio = window() != nullptr ? window()->effectiveDevicePixelRatio() : 1.0;
    const int pixels = qCeil(qMax(width(), height()) * ratio);
    // An item is given its source before its size: decoding the picture as shipped first would
    // read every file twice and fill the cache with pictures no item shows.
    QImage image = pixels > 0 ? picture(source_.toLocalFile(), pixels) : QImage();
    if (image.size() == image_.size() && image.cacheKey() == image_.cacheKey()) return;
    image_ = std::move(image);
    emit pictureChanged();
    update();
}

void EmojiPictureItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    // Decoded before the new size is announced: what follows the size (the glyph's fallback text)
    // sees the picture ready at that size, never a sized item without it.
    if (newGeometry.size() != oldGeometry.size()) {
        load();
        updateFallback();
    }
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
}

void EmojiPictureItem::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickPaintedItem::itemChange(change, value);
    if (change == ItemSceneChange || change == ItemDevicePixelRatioHasChanged) {
        load();
        updateFallback();
    }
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
