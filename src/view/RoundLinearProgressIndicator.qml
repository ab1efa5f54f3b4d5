import QtQuick

// A rounded track with a rounded bar value x width wide from the leading edge.
Item {
    id: root

    property real value: 0
    property color backgroundColor: "#393B4F"
    property color color: "#73D100"

    readonly property real _clamped: isNaN(value) ? 1 : Math.max(0, Math.min(1, value))

    implicitHeight: 4
    height: Math.max(4, implicitHeight)

    Accessible.role: Accessible.ProgressBar
    Accessible.name: Math.round(root._clamped * 100) + "%"

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: root.backgroundColor
    }

    Rectangle {
        readonly property real barWidth: root._clamped * root.width
        width: barWidth
        height: root.height
        x: root.LayoutMirroring.enabled ? root.width - barWidth : 0
        radius: height / 2
        color: root.color
        visible: barWidth > 0
    }
}
