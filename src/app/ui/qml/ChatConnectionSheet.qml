// The connection sheet: the open group's connection report as it was when the sheet opened, and
// "Reconnect and sync", which closes the sheet (answer "reconnect") before the reconnect starts.
import QtQuick
import Lumavine.Ui

ChatSheetFrame {
    id: sheet

    required property ScreenContext ctx
    required property var routeId
    property var report: ({})
    property int quarantined: 0

    function tr(chinese, english) { return AppLanguageContext.tr(ctx, chinese, english) }
    function appText(text) { return AppLanguageContext.appText(ctx, text) }
    function count(n) { return ctx.language.isEnglish ? String(n || 0) : (n || 0) + " 条" }
    function lastConnect() {
        const ms = sheet.report.lastConnectMs
        if (ms === null || ms === undefined)
            return tr("暂无数据", "No data yet")
        return ms + " ms"
    }

    colors: ctx.appearance.theme.colors

    Text {
        width: parent.width
        textFormat: Text.PlainText
        text: sheet.tr("连接状态", "Connection")
        font.pixelSize: 22 * sheet.ctx.desktop.textScale
        font.weight: Font.Bold
        color: sheet.colors.onSurface
    }
    Column {
        width: parent.width

        ChatMetricRow {
            objectName: "metricSignaling"
            width: parent.width
            colors: sheet.colors
            textScale: sheet.ctx.desktop.textScale
            label: sheet.tr("信令连接", "Signaling")
            value: sheet.report.signaling ? sheet.tr("已连接", "Connected")
                                          : sheet.tr("等待重连", "Reconnecting")
        }
        ChatMetricRow {
            objectName: "metricDirect"
            width: parent.width
            colors: sheet.colors
            textScale: sheet.ctx.desktop.textScale
            label: sheet.tr("P2P 直连", "Direct P2P")
            value: sheet.count(sheet.report.direct)
        }
        ChatMetricRow {
            objectName: "metricRelay"
            width: parent.width
            colors: sheet.colors
            textScale: sheet.ctx.desktop.textScale
            label: sheet.tr("TURN 中继", "TURN relay")
            value: sheet.count(sheet.report.relay)
        }
        ChatMetricRow {
            objectName: "metricPending"
            width: parent.width
            colors: sheet.colors
            textScale: sheet.ctx.desktop.textScale
            label: sheet.tr("连接中 / 路径未确认", "Connecting / route pending")
            value: sheet.count(sheet.report.pending)
        }
        ChatMetricRow {
            objectName: "metricLastConnect"
            width: parent.width
            colors: sheet.colors
            textScale: sheet.ctx.desktop.textScale
            label: sheet.tr("最近建连耗时", "Last connection time")
            value: sheet.lastConnect()
        }
        ChatMetricRow {
            objectName: "metricQuarantined"
            width: parent.width
            colors: sheet.colors
            textScale: sheet.ctx.desktop.textScale
            label: sheet.tr("隔离的异常消息", "Quarantined messages")
            value: sheet.count(sheet.quarantined)
        }
    }
    Text {
        objectName: "connectionStatus"
        width: parent.width
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: sheet.appText(sheet.report.status || "")
        font.pixelSize: 14 * sheet.ctx.desktop.textScale
        color: sheet.colors.onSurfaceVariant
    }
    ScreenButton {
        objectName: "reconnectAndSync"
        width: parent.width
        colors: sheet.colors
        textScale: sheet.ctx.desktop.textScale
        kind: "outlined"
        icon: "refresh"
        text: sheet.tr("重新连接并同步", "Reconnect and sync")
        onClicked: sheet.ctx.routes.closeRoute(sheet.routeId, "reconnect")
    }
}
