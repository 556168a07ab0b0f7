// An outlined panel: an icon on the left, a bold title and a body under it. Title and body are
// texts of the app's logic, shown in the chosen language. A highlighted card warns.
import QtQuick
import Lumavine.Ui

Rectangle {
    id: card

    required property ScreenContext ctx
    property string icon: "info"
    property string title
    property string body
    property bool highlighted: false
    readonly property var colors: ctx.appearance.theme.colors

    function appText(text) { return AppLanguageContext.appText(card.ctx, text) }

    implicitWidth: 320
    implicitHeight: row.implicitHeight + 32
    radius: 16
    color: highlighted ? colors.errorContainer : colors.surfaceContainerLow
    border.width: 1
    border.color: colors.outlineVariant

    Row {
        id: row

        x: 16
        y: 16
        width: card.width - 32
        spacing: 14

        AppIcon {
            objectName: "cardIcon"
            name: card.icon
            size: 24
            color: card.highlighted ? card.colors.onErrorContainer : card.colors.primary
        }

        Column {
            width: row.width - 24 - row.spacing
            spacing: 4

            Text {
                objectName: "cardTitle"
                width: parent.width
                visible: text.length > 0
                text: card.appText(card.title)
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 15 * card.ctx.desktop.textScale
                font.weight: Font.Bold
                color: card.highlighted ? card.colors.onErrorContainer : card.colors.onSurface
            }
            Text {
                objectName: "cardBody"
                width: parent.width
                visible: text.length > 0
                text: card.appText(card.body)
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 14 * card.ctx.desktop.textScale
                lineHeight: 1.3
                color: card.highlighted ? card.colors.onErrorContainer
                                        : card.colors.onSurfaceVariant
            }
        }
    }
}
