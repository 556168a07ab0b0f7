/*
 * Paints the logo as a centred square, using a copy scaled to the device pixels it covers. `paint`
 * works out that size and `picture` supplies the image from a cache shared by all items.
 */
#include "app/ui/app_logo_item.h"

#include <QPainter>
#include <QQuickWindow>
#include <QtMath>
#include <map>

namespace lumavine {

AppLogoItem::AppLogoItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    setOpaquePainting(false);
}

QImage AppLogoItem::picture(int pixels) {
    // Decoded once, on the first call; a failed load is kept as a null image.
    static const QImage shipped =
        QImage(QString::fromLatin1(kResource)).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (pixels <= 0 || shipped.isNull()) return shipped;
    // A few sizes are shown (36, 56, 64, 76 logical pixels at one or two device pixels each).
    static std::map<int, QImage> scaled;
    // Entries are never dropped, so each new size adds an image for the life of the process.
    auto found = scaled.find(pixels);
    if (found == scaled.end()) {
        found = scaled
                    .emplace(pixels, shipped.scaled(pixels, pixels, Qt::KeepAspectRatio,
                                                    Qt::SmoothTransformation))
                    .first;
    }
    return found->second;
}

void AppLogoItem::paint(QPainter* painter) {
    const qreal ratio = window() != nullptr ? window()->effectiveDevicePixelRatio() : 1.0;
    const qreal side = qMin(width(), height());
    // An item of 57 by 81 at ratio 1.25 needs 71.25 pixels, rounded up to 72; the target stays in
    // logical units, 57 wide and starting at y = 12.
    const QImage image = picture(qCeil(side * ratio));
    if (image.isNull()) return;
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF target((width() - side) / 2, (height() - side) / 2, side, side);
    painter->drawImage(target, image);
}

}  // namespace lumavine
