import QtQuick
import Tossly
import "geometry.js" as Geometry

// Around the history list: a left-button drag paints a translucent white
// rectangle and, when it ends, reports the ids of the visible entries whose
// vertical extent it overlaps. Scrolling is frozen during the drag; a wheel
// turn during it freezes the rectangle until the next press. The wheel
// scrolls `flickable` otherwise (its own dragging is off: the mouse selects).
Item {
    id: root

    default property alias content: holder.data
    property Flickable flickable: null
    // Pixels per wheel notch.
    property real wheelStep: 80

    readonly property bool dragging: _down
    // The rectangle in this item's coordinates (empty when none is shown).
    readonly property rect selection: _down && _hasCurrent ? Qt.rect(Math.min(_start.x, _current.x), Math.min(_start.y, _current.y), Math.abs(_current.x - _start.x), Math.abs(_current.y - _start.y)) : Qt.rect(0, 0, 0, 0)

    property bool _down: false
    property bool _scrolled: false
    property bool _hasCurrent: false
    property point _start
    property point _current
    // Entries on screen: they register when they appear and leave when they go.
    property var _listeners: []

    // ids: the entries hit (empty for a click or a drag that ended level).
    signal selectionEnded(var ids)

    function register(entry) {
        if (_listeners.indexOf(entry) < 0)
            _listeners.push(entry);
    }

    function unregister(entry) {
        const i = _listeners.indexOf(entry);
        if (i >= 0)
            _listeners.splice(i, 1);
    }

    function _begin(pos) {
        _start = pos;
        _hasCurrent = false;
        _scrolled = false;
        _down = true;
    }

    function _move(pos) {
        if (!_down || _scrolled)
            return;
        _current = pos;
        _hasCurrent = true;
    }

    function _end() {
        if (!_down)
            return;
        _down = false;
        let ids = [];
        if (_hasCurrent) {
            const entries = [];
            for (let i = 0; i < _listeners.length; ++i) {
                const e = _listeners[i];
                if (!e || !e.visible || e.fileId === undefined || e.fileId === "")
                    continue;
                const top = e.mapToItem(root, 0, 0).y;
                entries.push({
                    id: e.fileId,
                    top: top,
                    bottom: top + e.height
                });
            }
            ids = Geometry.dragHits(_start.y, _current.y, 0, root.height, entries);
        }
        _hasCurrent = false;
        _scrolled = false;
        root.selectionEnded(ids);
    }

    Item {
        id: holder
        anchors.fill: parent
    }

    Rectangle {
        x: root.selection.x
        y: root.selection.y
        width: root.selection.width
        height: root.selection.height
        visible: root._down && root._hasCurrent
        color: Qt.rgba(1, 1, 1, 0.12)
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.35)
    }

    // Sees the pointer beside whatever entry takes the click.
    PointHandler {
        id: pointer
        acceptedButtons: Qt.LeftButton
        onActiveChanged: {
            if (active)
                root._begin(pointer.point.position);
            else
                root._end();
        }
        onPointChanged: if (active)
            root._move(pointer.point.position)
    }

    WheelHandler {
        target: null
        onWheel: event => {
            if (root._down) {
                root._scrolled = true;
                return;
            }
            const f = root.flickable;
            if (!f)
                return;
            const dy = event.pixelDelta.y !== 0 ? event.pixelDelta.y : event.angleDelta.y / 120 * root.wheelStep;
            const maxY = Math.max(f.originY, f.originY + f.contentHeight - f.height);
            f.contentY = Math.max(f.originY, Math.min(maxY, f.contentY - dy));
        }
    }
}
