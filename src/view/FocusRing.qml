import QtQuick
import Tossly

// The one focus ring of the window: 2 px in the accent colour around the
// control that has the keyboard, shown only while the keyboard is in use
// (KeyboardFocus.visible). It lies over the whole window, above every layer,
// so no clipping list or card cuts it, and follows its control each frame.
//
// A control gets it by being a tab stop (activeFocusOnTab) or by declaring
// `property bool focusRing: true`; `property Item focusRingItem` draws it
// around another item (a text field's bar), `focusRingInset` (default -3,
// outside) moves it inwards, and the control's `radius` rounds it.
Item {
    id: root

    readonly property Item focused: Window.activeFocusItem
    readonly property Item target: {
        const item = root.focused;
        if (!item || !KeyboardFocus.visible)
            return null;
        if (item.focusRingItem !== undefined)
            return item.focusRingItem;
        if (item.activeFocusOnTab || item.focusRing === true)
            return item;
        return null;
    }
    readonly property real inset: root.focused && root.focused.focusRingInset !== undefined ? root.focused.focusRingInset : -3
    property rect box: Qt.rect(0, 0, 0, 0)
    property real targetOpacity: 1

    function place() {
        const item = root.target;
        if (!item)
            return;
        const at = item.mapToItem(root, 0, 0);
        const b = root.box;
        // Only a real move is written: an equal write would ask for another frame.
        if (at.x !== b.x || at.y !== b.y || item.width !== b.width || item.height !== b.height)
            root.box = Qt.rect(at.x, at.y, item.width, item.height);
        let opacity = 1;
        for (let it = item; it; it = it.parent)
            opacity *= it.opacity;
        if (opacity !== root.targetOpacity)
            root.targetOpacity = opacity;
    }

    enabled: false
    onTargetChanged: place()

    // Whatever moves the control (a scrolled row, a flying tile, a sheet
    // sliding up) moves it in an animated frame.
    Connections {
        target: root.Window.window
        function onAfterAnimating() {
            root.place();
        }
    }

    Rectangle {
        id: ring
        visible: root.target !== null && root.target.visible && root.box.width > 0
        x: root.box.x + root.inset
        y: root.box.y + root.inset
        width: root.box.width - 2 * root.inset
        height: root.box.height - 2 * root.inset
        radius: root.target && root.target.radius !== undefined ? Math.max(0, root.target.radius - root.inset) : 4
        opacity: root.targetOpacity
        color: "transparent"
        border.width: 2
        border.color: R.accent
        antialiasing: true
    }
}
