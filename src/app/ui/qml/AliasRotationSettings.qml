// How many messages are sent under one temporary ID: 1, 10 or 50. The selection follows the
// engine; a failure to change it shows as a snack bar.
import QtQuick
import Lumavine.Ui

Column {
    id: settings

    required property ScreenContext ctx
    readonly property var colors: ctx.appearance.theme.colors
    readonly property var language: ctx.language

    function tr(chinese, english) { return AppLanguageContext.tr(settings.ctx, chinese, english) }

    spacing: 10

    Text {
        text: settings.tr("每几条消息换 ID", "Messages per ID")
        textFormat: Text.PlainText
        font.pixelSize: 16 * settings.ctx.desktop.textScale
        font.weight: Font.DemiBold
        color: settings.colors.onSurface
    }

    SegmentedButtons {
        objectName: "aliasLimit"
        width: settings.width
        colors: settings.colors
        textScale: settings.ctx.desktop.textScale
        // 1 while the engine has no rotation state yet.
        selected: settings.ctx.engine.aliasRotationLimit > 0
                  ? settings.ctx.engine.aliasRotationLimit : 1
        options: [
            {label: settings.tr("1 条", "1"), value: 1},
            {label: settings.tr("10 条", "10"), value: 10},
            {label: settings.tr("50 条", "50"), value: 50}
        ]
        onActivated: (value) => flow.startSetAliasRotationLimit(value)
    }

    SettingsFlow {
        id: flow
        language: settings.ctx.language
        engine: settings.ctx.engine
        snacks: settings.ctx.snacks
    }
}
