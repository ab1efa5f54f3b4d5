import QtQuick
import Tossly

// A filled circle growing from 64 to 700 px while fading out over 2500 ms,
// then 800 ms of rest, round again. Draws nothing while paused; does not run
// at all while the window is hidden, and starts afresh when it shows again.
Item {
    id: root

    property bool paused: false
    property real centerX: width / 2
    property real centerY: height / 2
    property real t: 0

    readonly property bool active: !paused && !AppWindow.sleeping && visible

    Rectangle {
        readonly property real diameter: 64 + 636 * root.t
        visible: root.active
        x: root.centerX - diameter / 2
        y: root.centerY - diameter / 2
        width: diameter
        height: diameter
        radius: diameter / 2
        color: "#E8FDBE"
        opacity: 0.1 * (1 - root.t)
    }

    SequentialAnimation {
        running: root.active
        loops: Animation.Infinite
        NumberAnimation {
            target: root
            property: "t"
            from: 0
            to: 1
            duration: 2500
        }
        PauseAnimation {
            duration: 800
        }
    }
}
