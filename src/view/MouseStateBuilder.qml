import QtQuick

// Tracks the pointer over its content (isMouseOver, isMouseDown) and runs
// `tapped` once a click has completed and the cleared state has been painted.
Item {
    id: root

    default property alias content: contentHolder.data
    property bool isMouseOver: false
    property bool isMouseDown: false

    signal tapped

    implicitWidth: contentHolder.childrenRect.width
    implicitHeight: contentHolder.childrenRect.height

    onEnabledChanged: if (!enabled) {
        isMouseOver = false;
        isMouseDown = false;
    }

    Item {
        id: contentHolder
        anchors.fill: parent
    }

    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: root.isMouseOver ? Qt.PointingHandCursor : Qt.ArrowCursor
        onEntered: root.isMouseOver = true
        onExited: root.isMouseOver = false
        onPressed: root.isMouseDown = true
        onCanceled: root.isMouseDown = false
        onReleased: root.isMouseDown = false
        onClicked: {
            root.isMouseOver = false;
            root.isMouseDown = false;
            tapLater.restart();
        }
    }

    // Lets the frame with the cleared state go out before the action runs.
    Timer {
        id: tapLater
        interval: 0
        onTriggered: root.tapped()
    }
}
