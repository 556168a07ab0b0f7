// The collapsible "device identity" section: this device's id as selectable monospaced text and
// a button that copies it (no confirmation).
import QtQuick
import Lumavine.Ui

SettingsPanel {
    id: section

    required property ScreenContext ctx
    required property SettingsFlow flow
    property bool expanded: false

    function tr(chinese, english) { return AppLanguageContext.tr(section.ctx, chinese, english) }

    colors: ctx.appearance.theme.colors

    Item {
        objectName: "identityHeader"
        width: parent.width
        height: Math.max(28, heading.implicitHeight)

        Text {
            id: heading

            anchors.left: parent.left
            anchors.right: chevron.left
            anchors.verticalCenter: parent.verticalCenter
            text: section.tr("设备身份", "Device identity")
            textFormat: Text.PlainText
            font.pixelSize: 16 * section.ctx.desktop.textScale
            font.weight: Font.DemiBold
            color: section.colors.onSurface
        }
        AppIcon {
            id: chevron

            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            name: section.expanded ? "collapse" : "expand"
            color: section.colors.onSurfaceVariant
        }
        TapHandler {
            onTapped: section.expanded = !section.expanded
        }
        KeyboardAccess {
            colors: section.colors
            onActivated: section.expanded = !section.expanded
        }
        Accessible.role: Accessible.Button
        Accessible.name: heading.text
        Accessible.onPressAction: section.expanded = !section.expanded
    }

    TextEdit {
        objectName: "dataDeviceId"
        visible: section.expanded
        width: parent.width
        text: section.ctx.engine.deviceId
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.WrapAnywhere
        font.family: "monospace"
        font.pixelSize: 14 * section.ctx.desktop.textScale
        color: section.colors.onSurfaceVariant
        selectionColor: section.colors.primaryContainer
        selectedTextColor: section.colors.onPrimaryContainer
    }

    Rectangle {
        objectName: "copyIdentity"
        visible: section.expanded
        width: copyRow.implicitWidth + 24
        height: 40
        radius: 20
        color: copyTap.pressed ? section.colors.surfaceContainerHigh : "transparent"

        Row {
            id: copyRow

            anchors.centerIn: parent
            spacing: 8

            AppIcon {
                anchors.verticalCenter: parent.verticalCenter
                name: "copy"
                size: 18
                color: section.colors.primary
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: section.tr("复制身份标识", "Copy identity ID")
                textFormat: Text.PlainText
                font.pixelSize: 14 * section.ctx.desktop.textScale
                font.weight: Font.DemiBold
                color: section.colors.primary
            }
        }
        TapHandler {
            id: copyTap
            onTapped: section.flow.copyText(section.ctx.engine.deviceId)
        }
        KeyboardAccess {
            colors: section.colors
            onActivated: section.flow.copyText(section.ctx.engine.deviceId)
        }
        Accessible.role: Accessible.Button
        Accessible.name: section.tr("复制身份标识", "Copy identity ID")
        Accessible.onPressAction: section.flow.copyText(section.ctx.engine.deviceId)
    }
}
