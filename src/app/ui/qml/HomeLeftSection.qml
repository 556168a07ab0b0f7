// The home screen's collapsible section of left groups: a header that opens and closes it, then
// one row per left group, each behind its own delete action.
import QtQuick
import Lumavine.Ui 1.0

Rectangle {
    id: section

    required property ScreenContext ctx
    required property HomeFlows flows
    property var model
    property bool open: false
    readonly property var colors: ctx.appearance.theme.colors

    function tr(chinese, english) { return AppLanguageContext.tr(ctx, chinese, english) }

    signal toggled()

    implicitHeight: column.implicitHeight
    radius: 20
    color: colors.surfaceContainerLow
    border.color: colors.outlineVariant
    border.width: 1
    clip: true

    Column {
        id: column
        width: parent.width

        Item {
            objectName: "homeLeftSectionHeader"
            width: parent.width
            height: 56

            Accessible.role: Accessible.Button
            Accessible.name: title.text
            Accessible.onPressAction: section.toggled()

            Text {
                id: title
                anchors.left: parent.left
                anchors.leftMargin: 16
                anchors.right: chevron.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                elide: Text.ElideRight
                text: section.tr("已退出的群 · 本机历史", "Left groups · Local history")
                color: section.colors.onSurface
                font.pixelSize: 15 * section.ctx.desktop.textScale
                font.weight: Font.DemiBold
            }
            AppIcon {
                id: chevron
                name: section.open ? "collapse" : "expand"
                size: 20
                anchors.right: parent.right
                anchors.rightMargin: 18
                anchors.verticalCenter: parent.verticalCenter
                color: section.colors.onSurfaceVariant
            }
            TapHandler {
                onTapped: section.toggled()
            }
            KeyboardAccess {
                colors: section.colors
                gap: -2
                onActivated: section.toggled()
            }
        }

        Repeater {
            model: section.open ? section.model : null
            HomeSwipeDelete {
                id: swipe
                required property string key
                required property string groupId
                required property string server
                required property string name
                objectName: key
                ctx: section.ctx
                flows: section.flows
                width: column.width
                HomeLeftGroupRow {
                    objectName: "left-group-" + swipe.server + "|" + swipe.groupId
                    ctx: section.ctx
                    name: swipe.name
                    color: section.colors.surfaceContainerLow
                    onTapped: section.flows.openGroup({storageId: swipe.storageId,
                                                       groupId: swipe.groupId})
                }
            }
        }
    }
}
