import QtQuick
import Tossly

// One toast: icon, 8 px, the message, on a grey pill at the top centre.
// It fades in 30 ms after it is made, fades out from 2000 ms and is gone at
// 2300 ms; it never takes the pointer.
Item {
    id: root

    property string message
    property string type: "normal"
    // 0 = hidden and at rest, 1 = shown and moved 20 px down.
    property real a: 0

    signal done

    readonly property string _icon: {
        switch (type) {
        case "success":
            return "toast_success.svg";
        case "error":
            return "toast_error.svg";
        case "warning":
            return "toast_warning.svg";
        default:
            return "toast_normal.svg";
        }
    }

    enabled: false
    width: parent ? parent.width : 0
    height: pill.height

    Accessible.role: Accessible.AlertMessage
    Accessible.name: root.message

    Rectangle {
        id: pill
        readonly property real sideMargin: 24
        readonly property real maxWidth: Math.max(0, root.width - 2 * sideMargin)
        anchors.horizontalCenter: parent.horizontalCenter
        // The pill fades and moves, not the toast: the alert itself stays
        // in sight, so screen readers get its place from the start.
        opacity: root.a
        y: 20 * root.a
        width: Math.min(maxWidth, row.implicitWidth + 24)
        height: row.implicitHeight + 20
        radius: 20
        color: R.grey5

        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8

            Image {
                anchors.verticalCenter: parent.verticalCenter
                width: 18
                height: 18
                sourceSize.width: 18
                sourceSize.height: 18
                source: R.img(root._icon)
            }

            Text {
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, pill.maxWidth - 24 - 18 - 8)
                text: root.message
                font: R.medium_14
                color: R.textColor
                elide: Text.ElideRight
                Accessible.ignored: true
            }
        }
    }

    SequentialAnimation {
        running: true
        PauseAnimation {
            duration: 30
        }
        NumberAnimation {
            target: root
            property: "a"
            to: 1
            duration: 300
            easing.type: Easing.OutCubic
        }
        PauseAnimation {
            duration: 2000 - 30 - 300
        }
        NumberAnimation {
            target: root
            property: "a"
            to: 0
            duration: 300
            easing.type: Easing.InCubic
        }
        ScriptAction {
            script: root.done()
        }
    }
}
