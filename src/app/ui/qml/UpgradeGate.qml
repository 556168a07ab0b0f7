// The upgrade gate: it takes the whole window while participation is not allowed. It explains the
// block, opens or copies the download page, checks again, and leads to read-only local history.
// It has no back button and back navigation does nothing here.
import QtQuick
import Lumavine.Ui

Rectangle {
    id: gate

    required property ScreenContext ctx
    // The block's text (Chinese, shown through appText), whether the engine is checking the
    // policy, whether this build is too old, and the download page's address.
    property string message
    property bool checking: false
    property bool updateRequired: false
    property string downloadPage
    property real maxContentWidth: 520

    readonly property var theme: ctx.appearance.theme
    readonly property var styles: theme.textStyles
    function tr(chinese, english) { return AppLanguageContext.tr(ctx, chinese, english) }
    function appText(text) { return AppLanguageContext.appText(ctx, text) }
    readonly property real textScale: ctx.desktop.textScale

    color: theme.background

    UpgradeGateFlow {
        id: flow
        objectName: "gateFlow"
        engine: gate.ctx.engine
        checking: gate.checking
        downloadPage: gate.downloadPage
    }

    Rectangle {
        id: bar
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: 64
        color: gate.theme.background

        Text {
            anchors { left: parent.left; leftMargin: 16; verticalCenter: parent.verticalCenter }
            text: gate.tr("安全检查", "Security check")
            color: gate.theme.colors.onSurface
            font.pixelSize: gate.styles.titleLarge.size * gate.textScale
            font.weight: gate.styles.titleLarge.weight
        }
        // The language toggle of the shared controls, when the app has it.
        Loader {
            id: toggle
            anchors { right: parent.right; rightMargin: 8; verticalCenter: parent.verticalCenter }
            Component.onCompleted: {
                const url = shellModel.componentUrl("LanguageToggle")
                if (url.toString() !== "")
                    setSource(url, {ctx: gate.ctx})
            }
        }
    }

    ShellModel { id: shellModel }

    Flickable {
        id: scroller
        anchors { left: parent.left; right: parent.right; top: bar.bottom; bottom: parent.bottom }
        contentWidth: width
        contentHeight: column.height + 48
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: column
            objectName: "gateColumn"
            y: 24
            width: Math.min(scroller.width - 48, gate.maxContentWidth)
            x: (scroller.width - width) / 2
            spacing: 16

            AppIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                size: 48
                name: "lock"
                color: gate.theme.colors.primary
            }
            Text {
                objectName: "gateHeadline"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: {
                    const pair = flow.headline(gate.updateRequired)
                    return gate.tr(pair[0], pair[1])
                }
                color: gate.theme.colors.onSurface
                font.pixelSize: gate.styles.headlineMedium.size * gate.textScale
                font.weight: gate.styles.headlineMedium.weight
            }
            Text {
                objectName: "gateMessage"
                width: parent.width
                visible: flow.showsMessage(gate.message)
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                text: gate.appText(gate.message)
                color: gate.theme.colors.onSurface
                font.pixelSize: (gate.styles.bodyMedium.size + 2) * gate.textScale
                lineHeight: gate.styles.bodyMedium.lineHeight
            }
            Text {
                objectName: "gateDisabledNote"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: gate.tr(
                    "安全检查通过前，不能发送文字、语音、表情或参与点对点聊天。查看本机历史不会恢复发送。",
                    "Until the security check passes, text, voice, reactions, and peer-to-peer chat are disabled. Viewing local history does not re-enable sending.")
                color: gate.theme.colors.onSurfaceVariant
                font.pixelSize: gate.styles.bodyMedium.size * gate.textScale
                lineHeight: gate.styles.bodyMedium.lineHeight
            }
            Text {
                objectName: "gateKeptNote"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: gate.tr(
                    "原身份、群、聊天记录和待发消息会保留。请覆盖安装更新，不要卸载或清除应用数据。",
                    "Your identity, groups, history, and pending messages will be preserved. Install the update over the existing app; do not uninstall it or clear its data.")
                color: gate.theme.colors.onSurfaceVariant
                font.pixelSize: gate.styles.bodyMedium.size * gate.textScale
                lineHeight: gate.styles.bodyMedium.lineHeight
            }
            GateButton {
                objectName: "gateOpen"
                width: parent.width
                ctx: gate.ctx
                kind: "filled"
                icon: "open"
                label: gate.tr(flow.openLabel[0], flow.openLabel[1])
                enabled: !flow.opening
                onClicked: flow.openDownloadPage()
            }
            GateButton {
                objectName: "gateCopy"
                width: parent.width
                ctx: gate.ctx
                kind: "outlined"
                icon: "copy"
                label: gate.tr("复制更新网址", "Copy update link")
                enabled: !flow.copying
                onClicked: flow.copyLink()
            }
            TextEdit {
                objectName: "dataDownloadPage"
                width: parent.width
                visible: text.length > 0
                horizontalAlignment: TextEdit.AlignHCenter
                wrapMode: TextEdit.WrapAnywhere
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                text: gate.downloadPage
                color: gate.theme.colors.onSurfaceVariant
                selectionColor: gate.theme.colors.primaryContainer
                selectedTextColor: gate.theme.colors.onPrimaryContainer
                font.pixelSize: gate.styles.bodyMedium.size * gate.textScale
            }
            GateButton {
                objectName: "gateCheck"
                width: parent.width
                ctx: gate.ctx
                kind: "outlined"
                icon: "refresh"
                busy: flow.checkBusy
                label: gate.tr(flow.checkLabel[0], flow.checkLabel[1])
                enabled: !flow.checkBusy
                onClicked: flow.checkAgain()
            }
            GateButton {
                objectName: "gateHistory"
                width: parent.width
                ctx: gate.ctx
                kind: "text"
                icon: "history"
                label: gate.tr("只读查看本机历史", "View local history · Read only")
                onClicked: gate.ctx.engine.viewLocalHistory()
            }
            Text {
                objectName: "gateStatus"
                width: parent.width
                visible: flow.status.length === 2
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: flow.status.length === 2 ? gate.tr(flow.status[0], flow.status[1]) : ""
                color: gate.theme.colors.onSurface
                font.pixelSize: gate.styles.bodyMedium.size * gate.textScale
                lineHeight: gate.styles.bodyMedium.lineHeight
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
        }
    }
}
