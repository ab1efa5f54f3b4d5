import QtQuick
import Tossly

// How to send from a computer: three pictures side by side with their titles
// on a card, and a close button in its top right corner.
Item {
    id: root

    signal closeRequested

    readonly property real margin: 30
    readonly property real columnSpacing: 20
    readonly property real pictureWidth: 224
    readonly property real pictureHeight: 160

    implicitWidth: card.width
    implicitHeight: card.height

    // A picture over its title.
    component Way: Column {
        id: way

        property string picture
        property string title

        spacing: 20

        Image {
            width: root.pictureWidth
            height: root.pictureHeight
            sourceSize.width: 2 * root.pictureWidth
            sourceSize.height: 2 * root.pictureHeight
            source: R.img(way.picture)
        }

        Text {
            width: root.pictureWidth
            horizontalAlignment: Text.AlignHCenter
            text: way.title
            font: R.medium_16
            color: R.textColor
            elide: Text.ElideRight
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    Rectangle {
        id: card
        width: 2 * root.margin + 3 * root.pictureWidth + 2 * root.columnSpacing
        height: 270
        radius: 24
        color: R.grey6

        // Clicks on the card stay on it; only the barrier around closes.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
        }

        Row {
            x: root.margin
            anchors.verticalCenter: parent.verticalCenter
            spacing: root.columnSpacing

            Way {
                picture: "desktop_how_send_click.svg"
                //% "Click and Select"
                title: qsTrId("how_send_click")
            }
            Way {
                picture: "desktop_how_send_cv.svg"
                //% "Copy and Paste"
                title: qsTrId("how_send_cv")
            }
            Way {
                picture: "desktop_how_send_drag.svg"
                //% "Drag and Drop"
                title: qsTrId("how_send_drag")
            }
        }

        CustomIconButton {
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.topMargin: 8
            anchors.rightMargin: 8
            iconName: "icon_close.svg"
            iconSize: 20
            iconTint: R.grey3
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
