import QtQuick
import Tossly

// The history button: "Records", or "Receiving" with a progress border while
// another device sends to this one.
Item {
    id: root

    readonly property bool receiving: Receiving.status === "sending"
    readonly property string label: receiving ?
        //% "Receiving"
        qsTrId("receiving") :
        //% "Records"
        qsTrId("receive_record")

    signal clicked

    implicitWidth: button.width
    implicitHeight: button.height
    width: implicitWidth
    height: implicitHeight

    CustomButton {
        id: button
        readonly property real sidePadding: 20
        width: content.implicitWidth + sidePadding * 2 - 4
        height: 40
        radius: 20
        color: R.grey6
        hoverColor: R.grey5
        Accessible.name: root.label
        onClicked: root.clicked()

        Row {
            id: content
            anchors.centerIn: parent
            anchors.horizontalCenterOffset: 2
            spacing: 2

            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: root.label
                font: R.medium_14
                color: R.textColor
                Accessible.ignored: true
            }

            Image {
                anchors.verticalCenter: parent.verticalCenter
                width: 20
                height: 20
                sourceSize.width: 20
                sourceSize.height: 20
                source: R.img("arrow_top.svg")
            }
        }
    }

    ProgressBorder {
        anchors.fill: button
        visible: root.receiving
        progress: Receiving.progress
    }
}
