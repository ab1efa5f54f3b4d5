import QtQuick

// A hover-aware button: background colour follows the hover state, a click
// runs `clicked`, a long press `longPressed`. Content goes inside as children.
// Tab reaches it and Enter or Space clicks it; the window's FocusRing shows
// where the keyboard is.
Item {
    id: root

    default property alias content: contentHolder.data
    property real radius: 18
    property color color: "transparent"
    property color hoverColor: color
    property bool hoverEnabled: true
    property bool disabled: false
    property bool plainCursor: false
    // Forces the hover colour from outside (a drag over a tile).
    property bool highlighted: false
    // The hover state: set on enter and press, cleared on exit, release and cancel.
    readonly property bool hovered: _hovered
    property bool _hovered: false

    signal clicked
    signal longPressed
    signal hoverReported(bool hovered)

    function _setHover(value) {
        const allowed = root.hoverEnabled && !root.disabled;
        const next = allowed && value;
        if (next === _hovered)
            return;
        _hovered = next;
        root.hoverReported(next);
    }

    onDisabledChanged: if (disabled)
        _setHover(false)

    activeFocusOnTab: !disabled
    Keys.onReturnPressed: event => root._press(event)
    Keys.onEnterPressed: event => root._press(event)
    Keys.onSpacePressed: event => root._press(event)

    function _press(event) {
        event.accepted = !root.disabled;
        if (!root.disabled)
            root.clicked();
    }

    Accessible.role: Accessible.Button
    Accessible.focusable: true
    Accessible.onPressAction: if (!root.disabled)
        root.clicked()

    Rectangle {
        id: background
        anchors.fill: parent
        radius: root.radius
        color: (root._hovered || root.highlighted) ? root.hoverColor : root.color
        Behavior on color {
            ColorAnimation {
                duration: 100
            }
        }
    }

    // Under the content, so controls inside the button (a tile's cancel
    // button) take their own clicks.
    MouseArea {
        id: mouse
        anchors.fill: parent
        enabled: !root.disabled
        onPressed: root._setHover(true)
        onReleased: root._setHover(false)
        onCanceled: root._setHover(false)
        onClicked: root.clicked()
        onPressAndHold: root.longPressed()
    }

    Item {
        id: contentHolder
        anchors.fill: parent
    }

    // Hover is followed by a handler, which also sees the pointer while it is
    // over a control inside the button.
    HoverHandler {
        id: hover
        enabled: root.hoverEnabled && !root.disabled
        cursorShape: (root._hovered && !root.plainCursor) ? Qt.PointingHandCursor : Qt.ArrowCursor
        onHoveredChanged: root._setHover(hovered)
    }
}
