import QtQuick
import Tossly

// One tile per registry device, in the registry's order; centred when they
// fit, else a sideways list that bounces and can be dragged with the mouse.
Item {
    id: root

    readonly property int tileWidth: 160
    readonly property int tileHeight: 196

    // Every change of the list counts as a rebuild: the tiles re-evaluate
    // what their status row shows.
    signal rebuilt

    height: tileHeight

    Connections {
        target: Devices
        function onRowsInserted() {
            root.rebuilt();
        }
        function onRowsRemoved() {
            root.rebuilt();
        }
        function onRowsMoved() {
            root.rebuilt();
        }
        function onDataChanged() {
            root.rebuilt();
        }
        function onModelReset() {
            root.rebuilt();
        }
    }

    ListView {
        id: list
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(root.width, Math.max(0, count * root.tileWidth))
        height: root.tileHeight
        orientation: ListView.Horizontal
        model: Devices
        interactive: contentWidth > width
        boundsBehavior: Flickable.DragAndOvershootBounds
        flickableDirection: Flickable.HorizontalFlick
        clip: true
        reuseItems: false
        cacheBuffer: root.tileWidth * 2

        delegate: DeviceTile {
            id: tile
            required property var model
            token: model.token
            name: model.name
            deviceType: model.deviceType

            Connections {
                target: root
                function onRebuilt() {
                    tile.resetStatusDisplay();
                }
            }
        }
    }
}
