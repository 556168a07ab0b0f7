// The composer: the reply target's preview with its cancel button, the voice button, the text
// field (1 to 5 lines, at most 1000 characters as the user counts them) and the send button. Enter sends, Shift+Enter
// breaks the line; Enter with Control, Alt or Meta, or while an input method composes, is the
// field's.
import QtQuick
import QtQuick.Controls.Basic
import Lumavine.Ui

Rectangle {
    id: composer

    required property ScreenContext ctx
    required property var flow
    readonly property var colors: ctx.appearance.theme.colors
    readonly property var theme: ctx.appearance.theme
    readonly property alias field: field
    readonly property int maxCharacters: 1000
    property var accepted: ({text: "", selectionStart: 0, selectionEnd: 0})
    // The voice sheet is open (the voice button waits meanwhile).
    property bool voiceOpen: false

    signal voiceRequested()

    // The emoji button: the picker for the composer, the chosen emoji where the selection was.
    function insertEmoji() {
        const value = {text: field.text, selectionStart: field.selectionStart,
                       selectionEnd: field.selectionEnd}
        field.focus = false
        flow.insertEmoji(value)
    }
    Connections {
        target: composer.flow
        function onEmojiChosen(emoji, remembered) {
            const v = composer.flow.withEmoji(emoji, remembered,
                                              {text: field.text,
                                               selectionStart: field.selectionStart,
                                               selectionEnd: field.selectionEnd})
            field.text = v.text
            if (field.text === v.text)
                field.cursorPosition = v.cursor
            // Back to the text, so that Enter sends.
            field.forceActiveFocus()
        }
    }

    function tr(chinese, english) { return AppLanguageContext.tr(ctx, chinese, english) }
    function focusField() { field.forceActiveFocus() }
    // After a send: the composer empties only when it still holds the sent text.
    function clearIf(text) {
        if (field.text === text) {
            field.clear()
            accepted = {text: "", selectionStart: 0, selectionEnd: 0}
        }
    }
    function send() { flow.send(field.text) }
    function limit() {
        const v = UiKit.limitEdit(accepted, {text: field.text, selectionStart: field.selectionStart,
                                             selectionEnd: field.selectionEnd},
                                  maxCharacters)
        if (v.text !== field.text) { // qmllint disable type
            field.text = v.text
            field.select(v.selectionStart, v.selectionEnd)
        }
        accepted = v
    }

    implicitHeight: column.implicitHeight + 16
    height: implicitHeight
    color: ctx.appearance.theme.background

    Rectangle {
        width: parent.width
        height: 1
        color: composer.colors.outlineVariant
    }

    // In a wide window the field keeps the reading measure, centred under the bubbles.
    Column {
        id: column

        x: (parent.width - width) / 2
        y: 8
        width: Math.min(parent.width - 24, composer.ctx.appearance.theme.readingWidth)
        spacing: 8

        MessageReplyPreview {
            objectName: "composer-reply-preview"
            visible: composer.flow.replyTarget.length > 0
            width: parent.width
            ctx: composer.ctx
            flow: composer.flow
            message: visible ? composer.flow.replyMessage : null
            // A tap goes to the quoted message in the list, as a quote in a bubble does.
            tapAction: composer.flow.follower
                       ? () => composer.flow.follower.openReply(composer.flow.replyTarget,
                                                                composer.flow.storageId)
                       : null

            IconButton {
                objectName: "cancelReply"
                width: 40
                height: 40
                ctx: composer.ctx
                icon: "close"
                iconSize: 16
                iconColor: composer.colors.onSurfaceVariant
                tip: composer.tr("取消引用", "Cancel reply")
                ringGap: -2
                onClicked: composer.flow.clearReply()
            }
        }

        Item {
            width: parent.width
            height: Math.max(field.height, 44)

            IconButton {
                id: voiceButton

                objectName: "voiceButton"
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                enabled: composer.flow.canSend && !composer.voiceOpen
                ctx: composer.ctx
                icon: "mic"
                iconColor: composer.colors.primary
                tip: composer.tr("变声语音", "Voice with effects")
                onClicked: composer.voiceRequested()
            }

            IconButton {
                id: emojiButton

                objectName: "emojiButton"
                anchors.left: voiceButton.right
                anchors.verticalCenter: parent.verticalCenter
                enabled: composer.flow.canSend && !composer.flow.emojiSheetOpen
                ctx: composer.ctx
                icon: "smile"
                iconColor: composer.colors.primary
                tip: composer.tr("表情", "Emoji")
                onClicked: composer.insertEmoji()
            }

            TextArea {
                id: field

                objectName: "dataComposerField"
                anchors.left: emojiButton.right
                anchors.leftMargin: 4
                anchors.right: sendButton.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                height: Math.min(Math.max(implicitHeight, 44),
                                 5 * font.pixelSize * 1.35 + topPadding + bottomPadding)
                enabled: composer.flow.canSend
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                inputMethodHints: Qt.ImhNone
                placeholderText: composer.tr("Enter 发送 · Shift+Enter 换行",
                                             "Enter to send · Shift+Enter for a new line")
                placeholderTextColor: composer.colors.onSurfaceVariant
                color: composer.colors.onSurface
                font.pixelSize: 15 * composer.ctx.desktop.textScale
                leftPadding: 14
                rightPadding: 14
                topPadding: 11
                bottomPadding: 11
                background: Rectangle {
                    radius: 22
                    color: composer.theme.textField.fill
                    border.color: field.activeFocus ? composer.colors.primary
                                                    : composer.theme.textField.outline
                    border.width: field.activeFocus ? 2 : 1
                }
                onTextChanged: composer.limit()

                Keys.onPressed: (event) => {
                    // Tab moves on to the next control, as everywhere else; a message holds no
                    // tab characters typed with it.
                    if ((event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab)
                            && !(event.modifiers & Qt.ControlModifier)) {
                        event.accepted = true
                        const forward = event.key === Qt.Key_Tab
                                        && !(event.modifiers & Qt.ShiftModifier)
                        field.nextItemInFocusChain(forward).forceActiveFocus(
                            forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
                        return
                    }
                    if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter)
                        return
                    if (event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier))
                        return
                    if (field.preeditText.length > 0)
                        return
                    event.accepted = true
                    if (event.modifiers & Qt.ShiftModifier) {
                        const start = field.selectionStart
                        field.remove(start, field.selectionEnd)
                        field.insert(start, "\n")
                        field.cursorPosition = start + 1
                        return
                    }
                    composer.send()
                }
            }

            IconButton {
                id: sendButton

                objectName: "sendButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                enabled: composer.flow.canSend && !composer.flow.sending
                disabledOpacity: 1
                color: enabled ? (pressed ? Qt.darker(composer.colors.primary, 1.15)
                                          : composer.colors.primary)
                               : composer.colors.surfaceContainerHigh
                ctx: composer.ctx
                icon: composer.flow.sending ? "" : "send"
                iconColor: enabled ? composer.colors.onPrimary : composer.colors.onSurfaceVariant
                tip: composer.tr("发送", "Send")
                onClicked: composer.send()

                ShellSpinner {
                    anchors.centerIn: parent
                    width: 20
                    height: 20
                    color: composer.colors.onSurfaceVariant
                    reducedAnimations: composer.ctx.desktop.reducedAnimations
                    paused: composer.ctx.covered
                    visible: composer.flow.sending
                }
            }
        }
    }
}
