// The emoji picker, shown as a bottom sheet: a search field, the category buttons, the recent
// emoji (without a query or category) and the catalogue's matching entries. Choosing an emoji
// remembers it and closes the route with it; the close button closes it without a choice. The same
// sheet inserts into the composer (insertMode) or reacts to a message.
import QtQuick
import Lumavine.Ui

Rectangle {
    id: picker

    required property ScreenContext ctx
    property var routeId: undefined
    property bool insertMode: false
    readonly property var colors: ctx.appearance.theme.colors
    readonly property alias model: entries
    readonly property alias field: field
    readonly property bool reduced: ctx.desktop.reducedAnimations
    property bool closing: false
    // Window height less 48, held within 120 and 560.
    readonly property real windowHeight: Window.height > 0 ? Window.height : 860

    function tr(chinese, english) { return AppLanguageContext.tr(ctx, chinese, english) }
    // Closes the sheet with the emoji ("" none) after its closing motion.
    function finish(emoji) {
        if (closing)
            return
        closing = true
        if (emoji.length > 0)
            entries.choose(emoji)
        result = emoji
        if (reduced)
            done()
        else
            closeMotion.start()
    }
    property string result
    function done() {
        if (picker.routeId !== undefined)
            picker.ctx.routes.closeRoute(picker.routeId, picker.result.length > 0 ? picker.result
                                                                                : undefined)
    }

    objectName: "reactionPicker"
    implicitWidth: 560
    width: parent ? Math.min(parent.width, 560) : 560
    height: Math.max(120, Math.min(560, windowHeight - 48))
    radius: 24
    color: colors.surfaceContainerLow
    border.width: 1
    border.color: colors.outlineVariant
    transform: Translate { id: slide; y: 0 }

    Component.onCompleted: {
        // Reacting starts with the search; inserting leaves the keyboard where the chat put it.
        if (!insertMode)
            field.forceActiveFocus()
        if (!reduced) {
            slide.y = height
            openMotion.start()
        }
    }
    NumberAnimation {
        id: openMotion
        target: slide; property: "y"; to: 0; duration: 220
        easing.type: Easing.BezierSpline; easing.bezierCurve: UiKit.bezier("easeOutCubic")
        paused: running && picker.ctx.covered
    }
    NumberAnimation {
        id: closeMotion
        target: slide; property: "y"; to: picker.height; duration: 180
        easing.type: Easing.BezierSpline; easing.bezierCurve: UiKit.bezier("easeOutCubic")
        paused: running && picker.ctx.covered
        onFinished: picker.done()
    }
    Keys.onEscapePressed: picker.finish("")

    ReactionPickerModel {
        id: entries
        english: picker.ctx.language.isEnglish
        insertMode: picker.insertMode
    }

    // Square lower corners: the sheet lies on the window's bottom edge.
    Rectangle {
        x: 1
        width: parent.width - 2
        height: parent.radius
        anchors.bottom: parent.bottom
        color: parent.color
    }

    Column {
        id: head

        x: 12
        y: 12
        width: parent.width - 24
        spacing: 8

        Row {
            width: parent.width
            spacing: 4

            Rectangle {
                width: parent.width - closeButton.width - 4
                height: 44
                radius: 22
                color: picker.colors.surfaceContainerHigh
                border.width: field.activeFocus ? 2 : 0
                border.color: picker.colors.primary

                PickerIcon {
                    id: searchIcon
                    x: 12
                    anchors.verticalCenter: parent.verticalCenter
                    name: "search"
                    size: 20
                    color: picker.colors.onSurfaceVariant
                }
                TextInput {
                    id: field

                    objectName: "dataEmojiSearch"
                    anchors.left: searchIcon.right
                    anchors.leftMargin: 8
                    anchors.right: clear.left
                    anchors.verticalCenter: parent.verticalCenter
                    clip: true
                    font.pixelSize: 15 * picker.ctx.desktop.textScale
                    color: picker.colors.onSurface
                    selectByMouse: true
                    focus: true
                    onTextChanged: {
                        entries.setSearchText(text)
                        grid.positionViewAtBeginning()
                    }
                    Accessible.role: Accessible.EditableText
                    Accessible.name: picker.tr("搜索", "Search")

                    Text {
                        visible: field.text.length === 0
                        anchors.verticalCenter: parent.verticalCenter
                        text: picker.tr("搜索", "Search")
                        textFormat: Text.PlainText
                        font.pixelSize: 15 * picker.ctx.desktop.textScale
                        color: picker.colors.onSurfaceVariant
                    }
                }
                IconButton {
                    id: clear

                    objectName: "emojiSearchClear"
                    visible: entries.query.length > 0
                    anchors.right: parent.right
                    anchors.rightMargin: 4
                    anchors.verticalCenter: parent.verticalCenter
                    width: visible ? 36 : 0
                    height: 36
                    ctx: picker.ctx
                    icon: "close"
                    iconSize: 16
                    iconColor: picker.colors.onSurfaceVariant
                    tip: picker.tr("清空搜索", "Clear search")
                    onClicked: {
                        field.text = ""
                        entries.setSearchText("")
                        field.forceActiveFocus()
                    }
                }
            }
            IconButton {
                id: closeButton

                objectName: "emojiPickerClose"
                ctx: picker.ctx
                icon: "close"
                iconSize: 22
                iconColor: picker.colors.onSurface
                tip: picker.tr("关闭表情列表", "Close emoji picker")
                onClicked: picker.finish("")
            }
        }

        ListView {
            objectName: "emojiCategories"
            width: parent.width
            height: 40
            orientation: ListView.Horizontal
            spacing: 4
            clip: true
            model: entries.categories

            delegate: IconButton {
                id: category

                required property var modelData
                readonly property bool selected: entries.category === modelData.name

                objectName: "emojiCategory-" + modelData.icon
                width: 40
                height: 40
                color: selected ? picker.colors.primaryContainer
                                : pressed ? Qt.alpha(picker.colors.onSurface, 0.12)
                                : hovered ? Qt.alpha(picker.colors.onSurface, 0.08) : "transparent"
                // Inside the row, which clips: the ring lies within the button.
                ringGap: -2
                ctx: picker.ctx
                tip: picker.tr(modelData.zh, modelData.en)
                onClicked: {
                    entries.category = category.modelData.name
                    grid.positionViewAtBeginning()
                }

                PickerIcon {
                    anchors.centerIn: parent
                    name: category.modelData.icon
                    size: 20
                    color: category.selected ? picker.colors.onPrimaryContainer
                                             : picker.colors.onSurfaceVariant
                }
            }
        }
    }

    GridView {
        id: grid

        objectName: "emojiGrid"
        // Cells at most 58 wide and 50 high, with 2-pixel gaps.
        readonly property int columns: Math.max(1, Math.ceil((width + 2) / 60))
        x: 12
        anchors.top: head.bottom
        anchors.topMargin: 6
        anchors.bottom: parent.bottom
        width: parent.width - 24
        clip: true
        cellWidth: width / columns
        cellHeight: 52
        model: entries
        // A search swaps most cells at once: cells that leave are kept for the ones that come.
        reuseItems: true
        // Cells beyond the view are made as it scrolls, not for every search.
        cacheBuffer: 0
        boundsBehavior: Flickable.StopAtBounds
        onMovementStarted: field.focus = false

        header: Column {
            width: grid.width
            visible: entries.showRecents
            height: visible ? implicitHeight : 0

            Flow {
                objectName: "emojiRecents"
                width: parent.width

                Repeater {
                    model: entries.showRecents ? entries.recents : []

                    delegate: EmojiCell {
                        required property string modelData
                        width: grid.cellWidth
                        height: grid.cellHeight
                        ctx: picker.ctx
                        emoji: modelData
                        label: entries.cellLabel(modelData, entries.english, entries.insertMode)
                        name: UiKit.emojiName(modelData, entries.english)
                        picture: UiKit.emojiPicture(modelData)
                        onChosen: (emoji) => picker.finish(emoji)
                    }
                }
            }
            Rectangle {
                width: parent.width
                height: 9
                color: "transparent"

                Rectangle {
                    anchors.centerIn: parent
                    width: parent.width
                    height: 1
                    color: picker.colors.outlineVariant
                }
            }
        }

        // The emoji, label, name and picture come from the model's roles.
        delegate: EmojiCell {
            width: grid.cellWidth - 2
            height: grid.cellHeight - 2
            ctx: picker.ctx
            onChosen: (emoji) => picker.finish(emoji)
        }
    }

    PickerIcon {
        objectName: "emojiNotFound"
        visible: entries.count === 0
        anchors.horizontalCenter: grid.horizontalCenter
        y: grid.y + 48
        name: "searchOff"
        size: 48
        color: picker.colors.onSurfaceVariant
        Accessible.role: Accessible.StaticText
        Accessible.name: picker.tr("没有找到表情", "No emoji found")
    }
}
