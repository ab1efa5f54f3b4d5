import QtQuick
import Tossly

// Concentric rings every 80 px around a centre point, 1 px white at 5 %.
// The set only changes with the larger side of the area.
Item {
    id: root

    property real centerX: width / 2
    property real centerY: height / 2
    readonly property int spacing: 80
    readonly property int ringCount: Math.max(0, Math.floor(Math.max(width, height) / spacing) - 1)

    Repeater {
        model: root.ringCount
        Rectangle {
            readonly property real radiusPx: (index + 1) * root.spacing
            x: root.centerX - radiusPx
            y: root.centerY - radiusPx
            width: radiusPx * 2
            height: radiusPx * 2
            radius: radiusPx
            color: "transparent"
            border.width: 1
            border.color: Qt.rgba(1, 1, 1, 0.05)
            antialiasing: true
        }
    }
}
