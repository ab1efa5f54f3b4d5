import QtQuick
import Tossly

// The receiving indicator of the history title bar: "Receiving" or the check
// mark over a small progress bar while a session transfers or has just
// finished. A finished session keeps it 700 ms, then it fades in 100 ms.
Item {
    id: root

    readonly property string status: Receiving.status
    readonly property bool shown: (status === "sending" || status === "finished") && opacity > 0
    // 0 = fully visible, 1 = invisible.
    property real fade: Receiving.status === "sending" ? 0 : 1

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight
    opacity: fade <= 0.875 ? 1 : Math.max(0, (1 - fade) / 0.125)
    visible: status === "sending" || status === "finished"

    Accessible.role: Accessible.StaticText
    Accessible.name: status === "sending" ? label.text : ""
    Accessible.ignored: !shown

    // Breaks the binding at once: from here on only the session's changes move it.
    Component.onCompleted: fade = fade

    Connections {
        target: Receiving
        function onStatusChanged(previousStatus, status) {
            if (previousStatus === "sending" && status === "finished") {
                run.stop();
                run.from = root.fade;
                run.start();
            } else if (previousStatus !== "sending" && status === "sending") {
                run.stop();
                root.fade = 0;
            }
        }
    }

    NumberAnimation {
        id: run
        target: root
        property: "fade"
        to: 1
        duration: 800
    }

    Column {
        id: column
        anchors.centerIn: parent
        spacing: 4

        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.max(label.implicitWidth, 16)
            height: Math.max(label.implicitHeight, 12)

            Text {
                id: label
                anchors.centerIn: parent
                visible: root.status === "sending"
                // Speed and time left once the transfer has run a second.
                //% "Receiving"
                text: Receiving.speedText !== "" ? Receiving.speedText : qsTrId("receiving")
                font: R.medium_12
                color: R.brand1
                Accessible.ignored: true
            }

            Image {
                anchors.centerIn: parent
                visible: root.status === "finished"
                width: 16
                height: 12
                sourceSize.width: 32
                sourceSize.height: 24
                source: R.img("state_finish.svg")
            }
        }

        RoundLinearProgressIndicator {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 56
            value: Receiving.progress
            backgroundColor: "#393B4F"
            color: "#73D100"
        }
    }
}
