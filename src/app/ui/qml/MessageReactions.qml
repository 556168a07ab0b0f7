// The reaction chips of a message, wrapping onto further lines: the emoji and its count on the
// accent orange. A tap toggles that reaction when the bubble is interactive.
import QtQuick
import Lumavine.Ui

Flow {
    id: chips

    required property ScreenContext ctx
    property var reactions: []
    property bool interactive: false
    // The emoji whose reaction motion plays, and the scale of its chip now.
    property string animatingEmoji
    property real badgeScale: 1
    readonly property int count: reactions.length

    signal toggled(string emoji)

    function tr(chinese, english) { return AppLanguageContext.tr(ctx, chinese, english) }
    // The chip of `emoji`, or null.
    function chipFor(emoji) {
        for (let i = 0; i < repeater.count; ++i) {
            const chip = repeater.itemAt(i)
            if (chip && chip.modelData.emoji === emoji)
                return chip
        }
        return null
    }

    spacing: 6
    // The width of the chips on one line.
    readonly property real naturalWidth: {
        let total = 0
        for (let i = 0; i < repeater.count; ++i)
            total += repeater.itemAt(i) ? repeater.itemAt(i).width + spacing : 0
        return Math.max(0, total - spacing)
    }

    Repeater {
        id: repeater

        model: chips.reactions

        delegate: Rectangle {
            id: chip

            required property var modelData

            objectName: "reaction-" + modelData.emoji
            width: chipRow.implicitWidth + 16
            height: 28
            radius: 14
            color: "#F37021"
            border.width: modelData.mine ? 2 : 0
            border.color: "#FFFFFF"
            scale: modelData.emoji === chips.animatingEmoji ? chips.badgeScale : 1

            Behavior on border.width {
                enabled: !chips.ctx.desktop.reducedAnimations
                NumberAnimation {
                    duration: 150
                    easing.type: Easing.BezierSpline
                    easing.bezierCurve: UiKit.bezier("easeOut")
                    paused: running && chips.ctx.covered
                }
            }

            Row {
                id: chipRow

                anchors.centerIn: parent
                spacing: 4

                EmojiGlyph {
                    anchors.verticalCenter: parent.verticalCenter
                    emoji: chip.modelData.emoji
                    size: 15
                    english: chips.ctx.language.isEnglish
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: chip.modelData.count
                    textFormat: Text.PlainText
                    font.pixelSize: 13 * chips.ctx.desktop.textScale
                    font.weight: Font.DemiBold
                    color: "#FFFFFF"
                }
            }
            TapHandler {
                enabled: chips.interactive
                onTapped: chips.toggled(chip.modelData.emoji)
            }
            HoverHandler {
                enabled: chips.interactive
                cursorShape: Qt.PointingHandCursor
            }
            FocusRing { colors: chips.ctx.appearance.theme.colors }
            activeFocusOnTab: chips.interactive
            Keys.enabled: chips.interactive
            Keys.onSpacePressed: (event) => {
                if (!event.isAutoRepeat)
                    chips.toggled(chip.modelData.emoji)
            }
            Keys.onReturnPressed: chips.toggled(chip.modelData.emoji)
            Keys.onEnterPressed: chips.toggled(chip.modelData.emoji)
            Accessible.onPressAction: if (chips.interactive) chips.toggled(chip.modelData.emoji)
            Accessible.role: chips.interactive ? Accessible.Button : Accessible.StaticText
            Accessible.name: UiKit.emojiName(chip.modelData.emoji, chips.ctx.language.isEnglish)
                             + chips.tr("，" + chip.modelData.count + " 人回应",
                                        ", " + chip.modelData.count + " "
                                        + (chip.modelData.count === 1 ? "reaction" : "reactions"))
        }
    }
}
