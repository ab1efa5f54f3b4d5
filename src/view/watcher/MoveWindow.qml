import QtQuick
import Tossly

// The 72 px drag strip: dragging moves the window with the system's move,
// a double click toggles maximised.
MouseArea {
    id: root

    property point _pressAt

    height: 72
    acceptedButtons: Qt.LeftButton

    onPressed: mouse => root._pressAt = Qt.point(mouse.x, mouse.y)
    onPositionChanged: mouse => {
        if (!pressed)
            return;
        if (Math.abs(mouse.x - _pressAt.x) + Math.abs(mouse.y - _pressAt.y) < 3)
            return;
        // The system takes the pointer from here.
        AppWindow.startMove();
    }
    onDoubleClicked: AppWindow.toggleMaximized()
}
