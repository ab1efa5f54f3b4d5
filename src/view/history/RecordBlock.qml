import QtQuick

// The background of one entry inside its record's rounded block: corners
// rounded only at the top of the first entry and the bottom of the last.
Item {
    id: root

    property color color
    property real radius: 12
    property bool roundTop: true
    property bool roundBottom: true

    // A rounded end is a cap of its own; the rest is one plain rectangle.
    // Without an antialiased edge it is drawn as opaque, so whatever lies
    // behind it (the panel, the dimming, the home screen) is not drawn at
    // all: with software rendering that is most of a frame's cost.
    readonly property real _cap: Math.min(radius, height / 2)

    Rectangle {
        y: root.roundTop ? root._cap : 0
        width: parent.width
        height: parent.height - y - (root.roundBottom ? root._cap : 0)
        color: root.color
    }

    Rectangle {
        visible: root.roundTop
        width: parent.width
        height: 2 * root._cap
        radius: root.radius
        color: root.color
    }

    Rectangle {
        visible: root.roundBottom
        y: parent.height - height
        width: parent.width
        height: 2 * root._cap
        radius: root.radius
        color: root.color
    }
}
