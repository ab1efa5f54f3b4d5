import QtQuick
import Tossly

// The warning at the top centre while pasted items wait for a device: it
// slides 20 px down and fades in over 100 ms, from the moment it is made,
// and never takes the pointer. The pill fades, not the alert, which is in
// sight from the start so screen readers get its place; the home screen
// makes it only while it shows.
Item {
    id: root

    // 0 = hidden and at rest, 1 = shown and moved 20 px down.
    property real a: 0
    Component.onCompleted: a = Qt.binding(() => Paste.choosing ? 1 : 0)
    Behavior on a {
        NumberAnimation {
            duration: 100
        }
    }

    //% "Choose a device to send copied file"
    readonly property string message: qsTrId("paste_choose_device")

    enabled: false
    height: pill.height

    Accessible.role: Accessible.AlertMessage
    Accessible.name: root.message

    Rectangle {
        id: pill
        readonly property real maxWidth: Math.max(0, root.width - 48)
        anchors.horizontalCenter: parent.horizontalCenter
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
                source: R.img("toast_warning.svg")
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
}
