import QtQuick
import Tossly

// What to try when no other device shows up: three tips in a speech bubble
// whose pointer sits in the middle of its bottom edge. Clicks on it are
// taken and do nothing.
Item {
    id: root

    readonly property real pointerHeight: 8

    implicitWidth: 286
    implicitHeight: bubble.height + pointerHeight

    // A tip: its icon, 12 px, the text wrapping beside it.
    component Tip: Item {
        id: tip

        property string icon
        property string text

        width: parent ? parent.width : 0
        height: Math.max(tipIcon.height, tipText.implicitHeight)

        Image {
            id: tipIcon
            width: 40
            height: 40
            sourceSize.width: 80
            sourceSize.height: 80
            anchors.verticalCenter: parent.verticalCenter
            source: R.img(tip.icon)
        }

        Text {
            id: tipText
            anchors.left: tipIcon.right
            anchors.leftMargin: 12
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: tip.text
            wrapMode: Text.Wrap
            color: R.textColor
            font: R.style(14, Font.Medium)
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
    }

    // The pointer: a square turned by 45 degrees, half of it hidden under the bubble.
    Rectangle {
        readonly property real side: root.pointerHeight * Math.SQRT2
        x: (root.width - width) / 2
        y: bubble.height - height / 2
        width: side
        height: side
        rotation: 45
        antialiasing: true
        color: R.grey6
    }

    Rectangle {
        id: bubble
        width: parent.width
        height: tips.implicitHeight + 40
        radius: 16
        color: R.grey6

        Column {
            id: tips
            x: 20
            y: 20
            width: parent.width - 40
            spacing: 18

            Tip {
                icon: "icon_find_wifi.svg"
                //% "Connect all devices to the same Wi-Fi"
                text: qsTrId("find_tip1")
            }
            Tip {
                icon: "icon_find_device.svg"
                //% "Open Tossly on all devices"
                text: qsTrId("find_tip2")
            }
            Tip {
                icon: "icon_find_lock.svg"
                //% "Grant Tossly the necessary permissions"
                text: qsTrId("find_tip3")
            }
        }
    }
}
