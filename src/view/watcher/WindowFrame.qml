import QtQuick
import Tossly

// The frame around a full screen: background, and optionally the drag strip
// with the window buttons. The strip lies under the screen's content so that
// the content's own controls near the top stay reachable; empty parts of the
// strip still move the window.
Rectangle {
    id: root

    default property alias content: contentHolder.data
    property bool dragStrip: true

    color: R.grey8

    MoveWindow {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        visible: root.dragStrip
        enabled: root.dragStrip
    }

    // Before the content, so Tab reaches them first as a person reads the
    // window; drawn above it all the same.
    WindowButtons {
        z: 1
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: 8
        anchors.rightMargin: 8
        visible: root.dragStrip
    }

    Item {
        id: contentHolder
        anchors.fill: parent
    }
}
