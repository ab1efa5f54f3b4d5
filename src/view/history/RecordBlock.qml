import QtQuick

// The background of one entry inside its record's rounded block: corners
// rounded only at the top of the first entry and the bottom of the last.
Item {
    id: root

    property color color
    property real radius: 12
    property bool roundTop: true
    property bool roundBottom: true

    // Square at both ends (an entry inside its record) it is one plain
    // rectangle: no antialiased edge, so it is drawn as opaque, and whatever
    // lies behind it is not drawn at all.
    readonly property bool _rounded: roundTop || roundBottom

    Rectangle {
        anchors.fill: parent
        radius: root._rounded ? root.radius : 0
        color: root.color
    }

    Rectangle {
        visible: root._rounded && !root.roundTop
        width: parent.width
        height: Math.min(root.radius, parent.height / 2)
        color: root.color
    }

    Rectangle {
        visible: root._rounded && !root.roundBottom
        y: parent.height - height
        width: parent.width
        height: Math.min(root.radius, parent.height / 2)
        color: root.color
    }
}
