// The chat screen's group menu: the entries ChatMenuFlow gives when it opens, in its order, as a
// card at the top right over a scrim that closes it. Choosing an entry closes the menu first.
import QtQuick
import Lumavine.Ui

Item {
    id: menu

    required property ScreenContext ctx
    readonly property var colors: ctx.appearance.theme.colors
    property var entries: []

    signal triggered(string value)

    function tr(chinese, english) { return AppLanguageContext.tr(ctx, chinese, english) }
    function label(value) {
        if (value === "invites")
            return tr("管理邀请", "Manage invites")
        if (value === "rekey")
            return tr("更新本群密钥", "Update group key")
        if (value === "grant")
            return tr("为已升级成员补发密钥", "Grant keys to updated members")
        return tr("退出群聊", "Leave group")
    }
    function open(list) {
        entries = list
        visible = list.length > 0
        // The keyboard goes to the first entry that can be chosen; Tab and Shift+Tab move on.
        for (let i = 0; i < repeater.count; ++i) {
            const entry = repeater.itemAt(i)
            if (entry && entry.enabled) {
                entry.keys.forceActiveFocus(Qt.TabFocusReason)
                break
            }
        }
    }
    function close() { visible = false }

    visible: false

    MouseArea {
        anchors.fill: parent
        onClicked: menu.close()
    }
    Rectangle {
        objectName: "groupMenuCard"
        anchors.right: parent.right
        anchors.rightMargin: 8
        y: 64
        width: Math.min(parent.width - 16, 288)
        height: column.implicitHeight + 16
        radius: 12
        color: menu.colors.surfaceContainer
        border.width: 1
        border.color: menu.colors.outlineVariant

        Column {
            id: column
            y: 8
            width: parent.width

            Repeater {
                id: repeater

                model: menu.entries

                delegate: Rectangle {
                    id: entry

                    required property var modelData

                    objectName: "menu-" + modelData.value
                    readonly property bool danger: modelData.value === "leave"
                    readonly property alias keys: keys
                    enabled: modelData.enabled
                    width: column.width
                    height: 48
                    color: tap.pressed ? menu.colors.surfaceContainerHigh : "transparent"
                    opacity: enabled ? 1 : 0.45

                    Text {
                        id: entryText
                        x: 20
                        width: parent.width - 40
                        elide: Text.ElideRight
                        anchors.verticalCenter: parent.verticalCenter
                        textFormat: Text.PlainText
                        text: menu.label(entry.modelData.value)
                        font.pixelSize: 15 * menu.ctx.desktop.textScale
                        color: entry.danger ? menu.colors.error : menu.colors.onSurface
                    }
                    MouseArea {
                        id: tap
                        anchors.fill: parent
                        enabled: entry.enabled
                        onClicked: {
                            menu.close()
                            menu.triggered(entry.modelData.value)
                        }
                    }
                    KeyboardAccess {
                        id: keys
                        colors: menu.colors
                        gap: -2
                        onActivated: {
                            menu.close()
                            menu.triggered(entry.modelData.value)
                        }
                    }
                    Accessible.role: Accessible.MenuItem
                    Accessible.name: entryText.text
                }
            }
        }
    }
}
