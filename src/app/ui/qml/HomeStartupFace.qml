// The home screen while the app starts: a spinner (with the progress of the one-time key
// migration while it runs), or the start-up failure with "Try again".
import QtQuick
import Lumavine.Ui 1.0

Item {
    id: face

    required property ScreenContext ctx
    required property HomeFlows flows
    readonly property var view: flows.view
    readonly property var colors: ctx.appearance.theme.colors

    function tr(chinese, english) { return AppLanguageContext.tr(ctx, chinese, english) }
    function appText(text) { return AppLanguageContext.appText(ctx, text) }

    HomeAppBar {
        id: bar
        ctx: face.ctx
        width: parent.width
    }

    Column {
        anchors.centerIn: parent
        anchors.verticalCenterOffset: bar.height / 2
        width: Math.min(parent.width - 48, 420)
        spacing: 16

        HomeSpinner {
            objectName: "homeStartupSpinner"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: face.view.startupSpinner
            color: face.colors.primary
            running: visible && !face.ctx.desktop.reducedAnimations
            paused: face.ctx.covered
        }
        Column {
            objectName: "homeMigration"
            width: parent.width
            spacing: 8
            visible: face.view.migration

            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: face.tr("正在整理原来的密钥", "Migrating existing keys")
                color: face.colors.onSurface
                font.pixelSize: 17 * face.ctx.desktop.textScale
                font.weight: Font.DemiBold
            }
            Text {
                objectName: "homeMigrationLine"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: face.view.migrationLine
                color: face.colors.primary
                font.pixelSize: 15 * face.ctx.desktop.textScale
            }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: face.tr(
                          "这一步只需完成一次。请处理系统对旧项目的授权提示；中途取消后可以继续，原身份和记录会保留。",
                          "This is a one-time step. Allow access to the existing items in the system prompts. You can resume after cancelling; your identity and history are preserved.")
                color: face.colors.onSurfaceVariant
                font.pixelSize: 14 * face.ctx.desktop.textScale
                lineHeight: 1.3
            }
        }
        Text {
            objectName: "dataStartupError"
            width: parent.width
            visible: face.view.startupError
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: face.appText(face.ctx.engine.error)
            color: face.colors.onSurface
            font.pixelSize: 15 * face.ctx.desktop.textScale
            lineHeight: 1.3
        }
        HomeButton {
            objectName: "homeRetryButton"
            ctx: face.ctx
            anchors.horizontalCenter: parent.horizontalCenter
            visible: face.view.startupError
            text: face.tr("重新尝试", "Try again")
            onClicked: face.flows.retryInitialization()
        }
    }
}
