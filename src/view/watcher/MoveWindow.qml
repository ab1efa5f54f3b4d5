import QtQuick
import Tossly

// The 72 px drag strip: dragging moves the window with the system's move,
// a double click toggles maximised.
MouseArea {
    id: root

    property point _pressAt
    // One system move per press: the window manager owns the pointer after it.
    property bool _moving: false

    height: 72
    acceptedButtons: Qt.LeftButton

    // For assistive technology the strip is the window's title bar.
    Accessible.role: Accessible.TitleBar
    //% "Tossly"
    Accessible.name: qsTrId("app_name")

    onPressed: mouse => {
        root._pressAt = Qt.point(mouse.x, mouse.y);
        root._moving = false;
    }
    onPositionChanged: mouse => {
        if (!pressed || _moving)
            return;
        if (Math.abs(mouse.x - _pressAt.x) + Math.abs(mouse.y - _pressAt.y) < 3)
            return;
        // The system takes the pointer from here.
        _moving = true;
        AppWindow.startMove();
    }
    onDoubleClicked: AppWindow.toggleMaximized()
}
