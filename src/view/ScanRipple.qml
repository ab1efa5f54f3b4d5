import QtQuick
import Tossly

// A filled circle growing from 64 to 700 px while fading out over 2500 ms,
// then 800 ms of rest, round again. Draws nothing while paused; does not run
// at all while the window is hidden or minimized, and starts afresh when it
// shows again.
//
// It runs whenever the window shows, so it is kept cheap: its clock steps
// about 16 times a second and not at all during the rest, and the circle is
// built once at its full size; a step changes only its scale and opacity, no
// geometry.
Item {
    id: root

    property bool paused: false
    property real centerX: width / 2
    property real centerY: height / 2
    readonly property real t: clock.t
    readonly property alias clock: clock

    readonly property bool active: !paused && !AppWindow.sleeping && visible
                                   && Window.visibility !== Window.Minimized

    RippleClock {
        id: clock
        running: root.active
    }

    Rectangle {
        readonly property real fullSize: 700
        visible: clock.growing
        x: root.centerX - fullSize / 2
        y: root.centerY - fullSize / 2
        width: fullSize
        height: fullSize
        radius: fullSize / 2
        scale: (64 + 636 * clock.t) / fullSize
        color: "#E8FDBE"
        opacity: 0.1 * (1 - clock.t)
        antialiasing: true
    }
}
