// AppLogoItem: the app logo ("assets/branding/app_logo.png" in the app's resources) painted into
// the item's square, scaled smoothly to the pixels it covers. QML: `AppLogo { width: 56; height:
// 56 }` under "Lumavine.Ui" (BrandMark uses it).
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QImage>
#include <QQuickPaintedItem>

namespace lumavine {

class AppLogoItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_NAMED_ELEMENT(AppLogo)
public:
    static constexpr const char* kResource = ":/lumavine/assets/branding/app_logo.png";

    explicit AppLogoItem(QQuickItem* parent = nullptr);

    // The logo at `pixels` square (the picture as shipped for 0 or less); null when the resource
    // is missing.
    static QImage picture(int pixels);

    void paint(QPainter* painter) override;
};

}  // namespace lumavine
