import QtQuick
import Tossly

// The root window; C++ prepares, shows and watches it.
Window {
    id: root
    width: 1000
    height: 700
    minimumWidth: 1000
    minimumHeight: 700
    visible: false
    color: "transparent"
    flags: Qt.Window | Qt.FramelessWindowHint
    //% "Tossly"
    title: qsTrId("app_name")

    Rectangle {
        anchors.fill: parent
        color: R.grey8

        Text {
            anchors.centerIn: parent
            color: "white"
            text: Network.wifiName + " " + Devices.count
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
