import QtQuick
import Tossly

// Stand-in for the how-to-send card until the real one lands: a card with a
// close button, the same interface.
Item {
    id: root

    signal closeRequested

    implicitWidth: card.width
    implicitHeight: card.height

    Rectangle {
        id: card
        width: 320
        height: 270
        radius: 24
        color: R.grey6

        MouseArea {
            anchors.fill: parent
        }

        CustomIconButton {
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.margins: 8
            iconName: "close.svg"
            iconSize: 20
            margin: 6
            radius: width / 2
            color: R.grey7
            hoverColor: R.grey6
            //% "Close"
            Accessible.name: qsTrId("a11y_close")
            onClicked: root.closeRequested()
        }
    }
}
