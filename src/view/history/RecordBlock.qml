import QtQuick

// The background of one entry inside its record's rounded block: corners
// rounded only at the top of the first entry and the bottom of the last.
Item {
    id: root

    property color color
    property real radius: 12
    property bool roundTop: true
    property bool roundBottom: true

    Rectangle {
        anchors.fill: parent
        radius: root.radius
        color: root.color
    }

    Rectangle {
        visible: !root.roundTop
        width: parent.width
        height: Math.min(root.radius, parent.height / 2)
        color: root.color
    }

    Rectangle {
        visible: !root.roundBottom
        y: parent.height - height
        width: parent.width
        height: Math.min(root.radius, parent.height / 2)
        color: root.color
    }
}
