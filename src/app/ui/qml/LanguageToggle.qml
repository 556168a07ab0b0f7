// The app language switch: "中文" and "EN". Choosing one switches the language at once; when the
// choice cannot be saved a snack bar says so. Without a language the switch is disabled.
import QtQuick
import Lumavine.Ui

SegmentedButtons {
    id: toggle

    required property ScreenContext ctx

    objectName: "languageToggle"
    colors: ctx.appearance.theme.colors
    textScale: ctx.desktop.textScale
    compact: true
    enabled: ctx.language !== null
    selected: ctx.language !== null ? ctx.language.code : "zh"
    options: [
        {label: "中文", value: "zh", tooltip: "中文", ownScript: true},
        {label: "EN", value: "en", tooltip: "English"}
    ]

    onActivated: (value) => flow.startSelectLanguage(value)

    Accessible.role: Accessible.Grouping
    Accessible.name: ctx.language !== null && ctx.language.isEnglish ? "App language" : "界面语言"

    SettingsFlow {
        id: flow
        language: toggle.ctx.language
        snacks: toggle.ctx.snacks
    }
}
