// The privacy shield: whatever it wraps is not painted while the app is not in front (resumed);
// an opaque panel lies on top instead. The content stays alive with all its state.
import QtQuick
import Lumavine.Ui

Item {
    id: shield

    required property ScreenContext ctx
    // The app's lifecycle; without one the shield never covers.
    property AppLifecycleFeed lifecycle: null
    default property alias content: holder.data
    readonly property bool covered: cover.covered

    readonly property var theme: ctx.appearance.theme
    readonly property real textScale: ctx.desktop.textScale

    PrivacyShieldCover {
        id: cover
        lifecycle: shield.lifecycle
    }
    // The screens learn through their context that nothing of them is seen.
    Binding {
        target: shield.ctx
        property: "covered"
        value: cover.covered
    }

    Item {
        id: holder
        objectName: "shieldContent"
        anchors.fill: parent
        // Not painted and out of reach (no focus, no input) while covered, but alive with all its
        // state.
        opacity: cover.covered ? 0 : 1
        enabled: !cover.covered
    }

    Rectangle {
        objectName: "shieldPanel"
        anchors.fill: parent
        visible: cover.covered
        color: shield.theme.colors.surface

        // Nothing underneath is reached while covered.
        MouseArea {
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.AllButtons
            onWheel: (wheel) => wheel.accepted = true
        }

        Column {
            anchors.centerIn: parent
            width: Math.min(parent.width - 48, 420)
            spacing: 12

            AppIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                size: 48
                name: "lock"
                color: shield.theme.colors.primary
            }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "Lumavine"
                color: shield.theme.colors.onSurface
                font.pixelSize: shield.theme.textStyles.titleLarge.size * shield.textScale
                font.weight: shield.theme.textStyles.titleLarge.weight
            }
            Text {
                objectName: "shieldHint"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: AppLanguageContext.tr(shield.ctx, "返回窗口后继续聊天",
                                            "Return to this window to continue chatting")
                color: shield.theme.colors.onSurfaceVariant
                font.pixelSize: shield.theme.textStyles.bodyMedium.size * shield.textScale
            }
        }
    }
}
