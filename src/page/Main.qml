import QtQuick
import Tossly

// The program's one window: frameless, the frame with its drag strip, the
// home screen, and the toasts above everything.
Window {
    id: window

    width: 1000
    height: 700
    minimumWidth: 1000
    minimumHeight: 700
    // C++ shows the window once it is prepared.
    visible: false
    flags: Qt.Window | Qt.FramelessWindowHint
    color: "transparent"
    //% "Tossly"
    title: qsTrId("app_name")

    WindowFrame {
        anchors.fill: parent

        HomePage {
            id: home
            anchors.fill: parent
        }
    }

    ToastHostView {
        anchors.fill: parent
        z: 1000
    }

    // Over the whole window, window buttons included: a click anywhere beside
    // the open menu closes it.
    MenuMoreManager {
        id: moreMenu
        anchors.fill: parent
        z: 500
    }

    Connections {
        target: Home
        function onMoreRequested() {
            moreMenu.show();
        }
    }
}
