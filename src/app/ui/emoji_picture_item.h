// EmojiPictureItem: one emoji picture file painted into the item's square, decoded at the pixels
// the square covers on its screen (size × device pixel ratio) and kept in a process-wide cache of
// decoded pictures, so that the picker's cells and the chips share one decode per file and size.
// QML: `EmojiPicture { source: UiKit.emojiPicture(emoji) }` under "Lumavine.Ui" (EmojiGlyph uses
// it). Main thread only.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QImage>
#include <QQuickPaintedItem>
#include <QSize>
#include <QUrl>

namespace lumavine {

class EmojiPictureItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_NAMED_ELEMENT(EmojiPicture)
    // A file URL; empty for none.
    Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
    // The source was read as a picture; false while there is none, while the item has no size
    // (it is decoded at that size) or when it could not be read.
    Q_PROPERTY(bool ready READ ready NOTIFY pictureChanged)
    // The pixels the picture was decoded at.
    Q_PROPERTY(QSize pixelSize READ pixelSize NOTIFY pictureChanged)
    // Text has to stand in for the picture: there is no source, or the item has its width and the
    // source could not be read.
    Q_PROPERTY(bool fallback READ fallback NOTIFY fallbackChanged)
public:
    explicit EmojiPictureItem(QQuickItem* parent = nullptr);

    // The picture in `file` scaled to fit `pixels` square (a picture smaller than that is kept at
    // its own size), from the cache when it was decoded before; null when the file is not a
    // picture.
    static QImage picture(const QString& file, int pixels);

    QUrl source() const { return source_; }
    void setSource(const QUrl& source);
    bool ready() const { return !image_.isNull(); }
    QSize pixelSize() const { return image_.size(); }
    bool fallback() const { return fallback_; }

    void paint(QPainter* painter) override;

signals:
    void sourceChanged();
    void pictureChanged();
    void fallbackChanged();

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    // Decodes the source for the item's current size and screen.
    void load();
    // Announces a change of fallback().
    void updateFallback();

    QUrl source_;
    QImage image_;
    bool fallback_ = true;
};

}  // namespace lumavine
