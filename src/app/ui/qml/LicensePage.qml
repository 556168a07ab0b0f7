// The licence page: the app's name and logo over the packages whose licences the app registered
// at start-up; choosing a package shows its licence texts, paragraph by paragraph.
import QtQuick
import Lumavine.Ui

Rectangle {
    id: page

    required property ScreenContext ctx
    property var routeId: undefined
    // The package shown, or "" for the list.
    property string shownPackage: ""
    readonly property var colors: ctx.appearance.theme.colors

    function tr(chinese, english) { return AppLanguageContext.tr(page.ctx, chinese, english) }
    function countText(count) {
        return count === 1 ? tr("1 份许可", "1 license")
                           : tr(count + " 份许可", count + " licenses")
    }

    color: ctx.appearance.theme.background

    LicenseList {
        id: licences
    }

    SettingsBar {
        id: bar
        ctx: page.ctx
        routeId: page.routeId
        title: page.shownPackage.length > 0 ? page.shownPackage : page.tr("许可", "Licenses")
        backAction: page.shownPackage.length > 0 ? function () { page.shownPackage = "" } : null
    }

    // A short list: a plain column (a list view would keep its header's picture past the window).
    Flickable {
        id: packages

        readonly property alias count: packageRows.count

        objectName: "licencePackages"
        visible: page.shownPackage.length === 0
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        contentWidth: width
        contentHeight: packageColumn.height + 24

        // In a wide window the list keeps the reading measure, centred.
        Column {
            id: packageColumn

            x: (packages.width - width) / 2
            width: Math.min(packages.width, page.ctx.appearance.theme.readingWidth)

            Column {
                width: packageColumn.width
                topPadding: 16
                bottomPadding: 20
                spacing: 10

                BrandMark {
                    anchors.horizontalCenter: parent.horizontalCenter
                    size: 64
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Lumavine"
                    textFormat: Text.PlainText
                    font.pixelSize: 22 * page.ctx.desktop.textScale
                    font.weight: Font.Bold
                    color: page.colors.onSurface
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: parent.width - 48
                    horizontalAlignment: Text.AlignHCenter
                    text: page.tr("表情图片与数据的许可", "Licenses of the emoji pictures and data")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 14 * page.ctx.desktop.textScale
                    color: page.colors.onSurfaceVariant
                }
            }

            Repeater {
                id: packageRows

                model: licences.packages

                delegate: Rectangle {
                    id: entry

                    required property var modelData
                    required property int index

                    objectName: "licencePackage" + index
                    width: packageColumn.width
                    height: Math.max(64, names.implicitHeight + 24)
                    color: entryTap.pressed ? page.colors.surfaceContainer : "transparent"

                    Column {
                        id: names

                        anchors.left: parent.left
                        anchors.leftMargin: 20
                        anchors.right: arrow.left
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2

                        Text {
                            width: parent.width
                            text: entry.modelData.name
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font.pixelSize: 16 * page.ctx.desktop.textScale
                            color: page.colors.onSurface
                        }
                        Text {
                            width: parent.width
                            text: page.countText(entry.modelData.count)
                            textFormat: Text.PlainText
                            font.pixelSize: 13 * page.ctx.desktop.textScale
                            color: page.colors.onSurfaceVariant
                        }
                    }
                    AppIcon {
                        id: arrow

                        anchors.right: parent.right
                        anchors.rightMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        name: "forward"
                        color: page.colors.onSurfaceVariant
                    }
                    Rectangle {
                        anchors.bottom: parent.bottom
                        x: 20
                        width: parent.width - 40
                        height: 1
                        color: page.colors.outlineVariant
                    }
                    TapHandler {
                        id: entryTap
                        onTapped: page.shownPackage = entry.modelData.name
                    }
                    KeyboardAccess {
                        colors: page.colors
                        gap: -2
                        onActivated: page.shownPackage = entry.modelData.name
                    }
                    Accessible.role: Accessible.Button
                    Accessible.name: entry.modelData.name
                    Accessible.onPressAction: page.shownPackage = entry.modelData.name
                }
            }
        }
    }

    ListView {
        id: texts

        objectName: "licenceTexts"
        visible: page.shownPackage.length > 0
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: page.shownPackage.length > 0 ? licences.paragraphs(page.shownPackage) : []
        header: Item { width: 1; height: 8 }
        footer: Item { width: 1; height: 24 }

        delegate: Item {
            id: paragraph

            required property var modelData
            // The paragraphs keep the reading measure, centred.
            readonly property real columnWidth: Math.min(texts.width,
                                                    page.ctx.appearance.theme.readingWidth)
            readonly property real columnLeft: (texts.width - columnWidth) / 2 + 20

            width: texts.width
            height: paragraph.modelData.separator ? 33 : body.implicitHeight + 10

            Rectangle {
                visible: paragraph.modelData.separator === true
                anchors.verticalCenter: parent.verticalCenter
                x: paragraph.columnLeft
                width: paragraph.columnWidth - 40
                height: 1
                color: page.colors.outlineVariant
            }
            Text {
                id: body

                visible: paragraph.modelData.separator !== true
                x: paragraph.columnLeft + 16 * (paragraph.modelData.indent || 0)
                width: paragraph.columnWidth - 40 - 16 * (paragraph.modelData.indent || 0)
                text: paragraph.modelData.text || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 13 * page.ctx.desktop.textScale
                lineHeight: 1.25
                color: page.colors.onSurface
            }
        }
    }
}
