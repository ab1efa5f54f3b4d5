import QtQuick
import Tossly

// The one ring that shows where the keyboard is: drawn inside `target`
// while it has the active focus. Mouse clicks never give these controls
// focus, so the ring only follows the keyboard.
Rectangle {
    id: ring

    property Item target: parent
    property real inset: 3

    x: inset
    y: inset
    width: target ? target.width - 2 * inset : 0
    height: target ? target.height - 2 * inset : 0
    radius: 6
    color: "transparent"
    border.width: 2
    border.color: R.brand1
    visible: target !== null && target.activeFocus
}
