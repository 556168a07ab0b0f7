// UiKit: the app-wide UI pieces as QML sees them, under the import "Lumavine.Ui 1.0":
// - the singleton `UiKit`: easing curves by name, lengths in user-perceived characters and the
//   theme of a palette;
// - the types of the objects the root hands to the screens (RouteStack, SnackBarQueue,
//   DesktopInterfaceSettings, AppAppearance, AppLanguage, ChatEngineAdapter and its
//   EngineOperation, and the ScreenContext that holds them), known to QML but made in C++ only;
// - the screens' flow objects, which the screens make (HomeFlows).
// The build makes the module of every class of this folder marked QML_ELEMENT (QML_SINGLETON,
// QML_UNCREATABLE, QML_NAMED_ELEMENT); the engine registers its types when a file first imports it.
//
//     import Lumavine.Ui 1.0
//     NumberAnimation { duration: desktop.reducedAnimations ? 0 : 180
//                       easing.type: Easing.BezierSpline
//                       easing.bezierCurve: UiKit.bezier("easeOutCubic") }
//     TextField {   // at most 60 characters as the user counts them; maximumLength counts units
//         property var accepted: ({text: "", selectionStart: 0, selectionEnd: 0})
//         onTextEdited: { const v = UiKit.limitEdit(accepted, {text: text,
//                             selectionStart: selectionStart, selectionEnd: selectionEnd}, 60)
//                         if (v.text !== text) { text = v.text; select(v.selectionStart,
//                                                                      v.selectionEnd) }
//                         accepted = v }
//         onSelectionStartChanged: accepted = {text: text, selectionStart: selectionStart,
//                                              selectionEnd: selectionEnd} }
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include "app/ui/app_theme.h"

namespace lumavine {

class UiKit : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    // [x1, y1, x2, y2, 1, 1] of the named curve (Motion), for `easing.bezierCurve`; empty for an
    // unknown name.
    Q_INVOKABLE QVariantList bezier(const QString& name) const;

    // The theme of the palette named "warm" or "black" (`warm` for any other name), for screens
    // shown without an AppAppearance: UiKit.theme("black").colors.surface.
    Q_INVOKABLE lumavine::AppTheme theme(const QString& palette) const;

    Q_INVOKABLE int countCharacters(const QString& text) const;
    Q_INVOKABLE QString truncateCharacters(const QString& text, int max) const;
    Q_INVOKABLE QString firstCharacter(const QString& text) const;
    // An edit of a text field under a limit of `max` characters (UserCharacters::limitEdit); the
    // values are maps of "text", "selectionStart" and "selectionEnd".
    Q_INVOKABLE QVariantMap limitEdit(const QVariantMap& before, const QVariantMap& after,
                                      int max) const;
    // The catalogue's Chinese or English name of an emoji; the emoji itself when it has none.
    Q_INVOKABLE QString emojiName(const QString& emoji, bool english) const;
    // The file URL of the catalogue's picture of an emoji (EmojiPictures); empty when the catalogue
    // does not know it or the pictures are not there.
    Q_INVOKABLE QUrl emojiPicture(const QString& emoji) const;
};

}  // namespace lumavine
