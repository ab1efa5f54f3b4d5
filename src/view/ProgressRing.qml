import QtQuick
import QtQuick.Shapes
import Tossly

// An arc from 12 o'clock clockwise through value x 360 degrees on the circle
// of the largest centred square; nothing at 0. The shape only changes when
// the value does.
Item {
    id: root

    property real value: 0

    readonly property real _clamped: isNaN(value) ? 1 : Math.max(0, Math.min(1, value))
    readonly property real _side: Math.min(width, height)
    readonly property real _stroke: 2

    Shape {
        id: shape
        anchors.centerIn: parent
        width: root._side
        height: root._side
        visible: root._clamped > 0
        // Multisampled layer for a smooth edge; only re-rendered on change.
        layer.enabled: visible
        layer.samples: 4

        ShapePath {
            strokeColor: R.brand1
            strokeWidth: root._stroke
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap

            PathAngleArc {
                centerX: shape.width / 2
                centerY: shape.height / 2
                radiusX: (shape.width - root._stroke) / 2
                radiusY: radiusX
                startAngle: -90
                sweepAngle: 360 * root._clamped
                moveToStart: true
            }
        }
    }
}
