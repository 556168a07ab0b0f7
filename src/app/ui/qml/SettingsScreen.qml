// The settings screen: palette, language, temporary-ID limit, message notifications, this
// device's identity and the licence page. In set-up mode (opened to start with an invitation) it
// shows the logo and leaves out notifications and the device identity. It never closes by itself.
import QtQuick
import Lumavine.Ui

Rectangle {
    id: screen

    required property ScreenContext ctx
    property bool setupMode: false
    // The route this screen is shown in, when the navigator gives it.
    property var routeId: undefined
    readonly property var colors: ctx.appearance.theme.colors
    readonly property var language: ctx.language
    readonly property var engine: ctx.engine

    function tr(chinese, english) { return AppLanguageContext.tr(screen.ctx, chinese, english) }
    function appText(text) { return AppLanguageContext.appText(screen.ctx, text) }

    color: ctx.appearance.theme.background

    SettingsFlow {
        id: flow
        language: screen.ctx.language
        appearance: screen.ctx.appearance
        engine: screen.ctx.engine
        snacks: screen.ctx.snacks
        routes: screen.ctx.routes
    }

    SettingsBar {
        id: bar
        ctx: screen.ctx
        routeId: screen.routeId
        title: screen.setupMode ? screen.tr("连接你的聊天空间", "Connect to your space")
                                : screen.tr("设置", "Settings")
        LanguageToggle {
            ctx: screen.ctx
        }
    }

    Flickable {
        id: scroller

        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentWidth: width
        contentHeight: content.height + 40
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        // In a wide window the panels keep the reading measure, centred.
        Column {
            id: content

            x: (scroller.width - width) / 2
            y: 8
            width: Math.min(scroller.width - 40, screen.ctx.appearance.theme.readingWidth)
            spacing: 16

            Column {
                visible: screen.setupMode
                width: parent.width
                spacing: 14
                topPadding: 8
                bottomPadding: 4

                BrandMark {
                    objectName: "setupLogo"
                    size: 56
                }
                Text {
                    width: parent.width
                    text: screen.tr("从一个邀请开始", "Start with an invitation")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 22 * screen.ctx.desktop.textScale
                    font.weight: Font.Bold
                    color: screen.colors.onSurface
                }
            }

            SettingsPanel {
                colors: screen.colors
                width: parent.width

                Text {
                    text: screen.tr("外观", "Appearance")
                    textFormat: Text.PlainText
                    font.pixelSize: 16 * screen.ctx.desktop.textScale
                    font.weight: Font.DemiBold
                    color: screen.colors.onSurface
                }
                SegmentedButtons {
                    objectName: "paletteSwitch"
                    width: parent.width
                    colors: screen.colors
                    textScale: screen.ctx.desktop.textScale
                    selected: screen.ctx.appearance.palette
                    options: [
                        {label: screen.tr("米白", "Warm white"), value: "warm", icon: "light"},
                        {label: screen.tr("纯黑", "Pure black"), value: "black", icon: "dark"}
                    ]
                    onActivated: (value) => flow.startChoosePalette(value)
                }
            }

            SettingsPanel {
                colors: screen.colors
                width: parent.width

                AliasRotationSettings {
                    width: parent.width
                    ctx: screen.ctx
                }
            }

            SettingsPanel {
                visible: !screen.setupMode
                colors: screen.colors
                width: parent.width

                Item {
                    width: parent.width
                    height: Math.max(notificationTexts.height, notificationSwitch.height)

                    Column {
                        id: notificationTexts

                        anchors.left: parent.left
                        anchors.right: notificationSwitch.left
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2

                        Text {
                            width: parent.width
                            text: screen.tr("消息提醒", "Message notifications")
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font.pixelSize: 16 * screen.ctx.desktop.textScale
                            font.weight: Font.DemiBold
                            color: screen.colors.onSurface
                        }
                        Text {
                            objectName: "notificationStatus"
                            width: parent.width
                            visible: text.length > 0
                            text: screen.appText(screen.engine.notificationStatusLabel)
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font.pixelSize: 14 * screen.ctx.desktop.textScale
                            color: screen.colors.onSurfaceVariant
                        }
                    }
                    ToggleSwitch {
                        id: notificationSwitch

                        objectName: "notificationSwitch"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        colors: screen.colors
                        checked: screen.engine.notificationsEnabled
                                 && screen.engine.notificationsGranted
                        enabled: !flow.notificationChangeRunning
                        onToggled: (on) => flow.startSetNotificationsEnabled(on)
                        Accessible.name: screen.tr("消息提醒", "Message notifications")
                    }
                }
            }

            SettingsIdentity {
                objectName: "identitySection"
                visible: !screen.setupMode
                width: parent.width
                ctx: screen.ctx
                flow: flow
            }

            SettingsRow {
                objectName: "licencesRow"
                width: parent.width
                colors: screen.colors
                textScale: screen.ctx.desktop.textScale
                text: screen.tr("表情资源与开源许可", "Emoji and open-source licenses")
                onClicked: flow.openLicenses()
            }
        }
    }
}
