import QtQuick
import Tossly

// Minimise, full screen and close, left to right, 32 x 32 each.
Row {
    id: root

    spacing: 0

    CustomIconButton {
        iconName: "icon_minimize.svg"
        iconSize: 16
        margin: 8
        radius: 6
        hoverColor: R.grey7
        //% "Minimize"
        Accessible.name: qsTrId("a11y_minimize")
        onClicked: AppWindow.minimize()
    }

    CustomIconButton {
        iconName: "icon_maximize.svg"
        iconSize: 16
        margin: 8
        radius: 6
        hoverColor: R.grey7
        //% "Full screen"
        Accessible.name: qsTrId("a11y_full_screen")
        onClicked: AppWindow.toggleFullScreen()
    }

    CustomIconButton {
        iconName: "icon_close_windows.svg"
        iconSize: 16
        margin: 8
        radius: 6
        hoverColor: R.red1
        //% "Close"
        Accessible.name: qsTrId("a11y_close")
        onClicked: AppWindow.requestClose()
    }
}
