// The dialog that names a new chat space: one field (focused at once, at most 60 characters as
// the user counts them, with a counter), "Cancel" (no value) and "Create" (the text as typed).
import QtQuick
import QtQuick.Controls
import Lumavine.Ui 1.0

Rectangle {
    id: dialog

    required property ScreenContext ctx
    required property var routeId
    readonly property var theme: ctx.appearance.theme
    readonly property var colors: theme.colors
    readonly property int maxCharacters: 60

    function tr(chinese, english) { return AppLanguageContext.tr(ctx, chinese, english) }

    function finish(value) { ctx.routes.closeRoute(routeId, value) }

    implicitWidth: 360
    implicitHeight: column.implicitHeight + 48
    radius: 28
    color: colors.surfaceContainerHigh

    Column {
        id: column
        x: 24
        y: 24
        width: parent.width - 48
        spacing: 16

        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: dialog.tr("创建聊天空间", "Create a chat space")
            color: dialog.colors.onSurface
            font.pixelSize: 22 * dialog.ctx.desktop.textScale
            font.weight: Font.Bold
        }
        Column {
            width: parent.width
            spacing: 4
            Text {
                text: dialog.tr("群名称", "Group name")
                color: dialog.colors.primary
                font.pixelSize: 12 * dialog.ctx.desktop.textScale
            }
            TextField {
                id: nameField
                objectName: "dataGroupNameField"
                property var accepted: ({text: "", selectionStart: 0, selectionEnd: 0})
                width: parent.width
                focus: true
                placeholderText: dialog.tr("例如：周末出走计划", "For example: Weekend plans")
                color: dialog.colors.onSurface
                placeholderTextColor: dialog.colors.onSurfaceVariant
                font.pixelSize: 16 * dialog.ctx.desktop.textScale
                background: Rectangle {
                    radius: dialog.theme.textField.radius
                    color: dialog.theme.textField.fill
                    border.color: nameField.activeFocus ? dialog.colors.primary
                                                        : dialog.theme.textField.outline
                    border.width: nameField.activeFocus ? 2 : 1
                }
                leftPadding: dialog.theme.textField.paddingHorizontal
                rightPadding: dialog.theme.textField.paddingHorizontal
                topPadding: dialog.theme.textField.paddingVertical
                bottomPadding: dialog.theme.textField.paddingVertical
                Component.onCompleted: forceActiveFocus()
                onTextEdited: {
                    const v = UiKit.limitEdit(accepted, {text: text, selectionStart: selectionStart,
                                                         selectionEnd: selectionEnd},
                                              dialog.maxCharacters)
                    if (v.text !== text) {
                        text = v.text
                        select(v.selectionStart, v.selectionEnd)
                    }
                    accepted = v
                }
                onSelectionStartChanged: accepted = {text: text, selectionStart: selectionStart,
                                                     selectionEnd: selectionEnd}
                onAccepted: dialog.finish(text)
            }
            Text {
                objectName: "homeNameCounter"
                anchors.right: parent.right
                text: UiKit.countCharacters(nameField.text) + "/" + dialog.maxCharacters
                color: dialog.colors.onSurfaceVariant
                font.pixelSize: 12 * dialog.ctx.desktop.textScale
            }
        }
        Row {
            anchors.right: parent.right
            spacing: 8
            HomeButton {
                objectName: "homeCancelButton"
                ctx: dialog.ctx
                kind: "text"
                text: dialog.tr("取消", "Cancel")
                onClicked: dialog.finish(undefined)
            }
            HomeButton {
                objectName: "homeConfirmButton"
                ctx: dialog.ctx
                kind: "text"
                text: dialog.tr("创建", "Create")
                onClicked: dialog.finish(nameField.text)
            }
        }
    }
}
