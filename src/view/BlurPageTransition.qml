import QtQuick
import Qt5Compat.GraphicalEffects
import Tossly

// A page that leaves what lies below it in sight: the screen behind is
// blurred (Gaussian, sigma 30) and dimmed by the barrier, and the page
// fades in and out over 300 ms. `value` is the entry animation (0 closed,
// 1 open) for whatever else moves with it.
Item {
    id: root

    // Faded with the page.
    default property alias content: pageHolder.data
    // Moves with the page but keeps its own opacity (the flying tile).
    property alias overlay: overlayHolder.data
    // The screen lying behind the page, and the colour it is drawn on.
    property Item backdrop
    property color backdropColor: R.grey8
    property real value: 0
    readonly property bool closing: _closing
    property bool _closing: false

    // The blur is worked out on a picture this many times smaller, with the
    // sigma shrunk alike: it looks the same and costs a small fraction.
    readonly property int _scaleDown: 4
    readonly property real _sigma: 30

    signal opened
    signal closed

    function open() {
        _closing = false;
        entry.to = 1;
        entry.duration = Math.round(300 * (1 - value));
        entry.restart();
    }

    function close() {
        if (_closing)
            return;
        _closing = true;
        entry.to = 0;
        entry.duration = Math.round(300 * value);
        entry.restart();
    }

    NumberAnimation {
        id: entry
        target: root
        property: "value"
        easing.type: Easing.OutCubic
        onFinished: {
            if (root._closing)
                root.closed();
            else
                root.opened();
        }
    }

    ShaderEffectSource {
        id: snapshot
        width: root.width
        height: root.height
        sourceItem: root.backdrop
        textureSize: Qt.size(Math.max(1, Math.ceil(root.width / root._scaleDown)),
                             Math.max(1, Math.ceil(root.height / root._scaleDown)))
        // Follows the screen behind only while the page is there to show it.
        live: root.visible
        // Once the blur covers it, the screen itself need not be drawn.
        hideSource: root.value >= 1
        visible: false
        smooth: true
    }

    // Under the blur, so that at full strength it hides the sharp screen
    // whose background lies outside the picture.
    Rectangle {
        anchors.fill: parent
        color: root.backdropColor
        opacity: root.value
    }

    GaussianBlur {
        width: Math.ceil(root.width / root._scaleDown)
        height: Math.ceil(root.height / root._scaleDown)
        transformOrigin: Item.TopLeft
        scale: root._scaleDown
        source: snapshot
        deviation: root._sigma / root._scaleDown
        radius: Math.ceil(2 * deviation)
        samples: 2 * radius + 1
        opacity: root.value
        smooth: true
    }

    // The barrier: 0xFF0B0C12 at 60 %.
    Rectangle {
        anchors.fill: parent
        color: "#0B0C12"
        opacity: 0.6 * root.value
    }

    Item {
        id: pageHolder
        anchors.fill: parent
        opacity: root.value
    }

    Item {
        id: overlayHolder
        anchors.fill: parent
    }
}
