// The app's snack bar: the one the queue shows now, at the bottom, over every screen. Its text may
// carry data (names), so it is plain text.
import QtQuick
import Lumavine.Ui

Rectangle {
    id: bar

    required property ScreenContext ctx
    readonly property var colors: ctx.appearance.theme.colors

    visible: ctx.snacks.showing
    width: Math.min(parent.width - 24, 600)
    height: label.implicitHeight + 28
    anchors { horizontalCenter: parent.horizontalCenter; bottom: parent.bottom; bottomMargin: 12 }
    radius: 4
    color: colors.inverseSurface

    Accessible.role: Accessible.AlertMessage
    Accessible.name: label.text

    DataText {
        id: label
        objectName: "dataSnackBar"
        anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter
                  leftMargin: 16; rightMargin: 16 }
        wrapMode: Text.Wrap
        maximumLineCount: 3
        elide: Text.ElideRight
        text: bar.ctx.snacks.text
        color: bar.colors.onInverseSurface
        font.pixelSize: 14 * bar.ctx.desktop.textScale
    }
}
