import QtQuick
import Tossly

// One tile per registry device, in the registry's order; centred when they
// fit, else a sideways list that bounces and can be dragged with the mouse.
// Left, Right, Home and End move the keyboard along the row.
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

        // The keyboard to tile `index`, scrolled into sight.
        function focusTile(index) {
            if (index < 0 || index >= count)
                return;
            positionViewAtIndex(index, ListView.Contain);
            const tile = itemAtIndex(index);
            if (tile)
                tile.forceActiveFocus(Qt.TabFocusReason);
        }

        delegate: DeviceTile {
            id: tile
            required property var model
            required property int index
            token: model.token
            name: model.name
            deviceType: model.deviceType
            addedAddress: model.addedAddress
            // The keyboard stays in the row: on a neighbour, or the row itself
            // when the tile was the last.
            onForgetRequested: address => {
                if (tile.activeFocus) {
                    if (list.count > 1)
                        list.focusTile(index > 0 ? index - 1 : index + 1);
                    else
                        list.forceActiveFocus();
                }
                AddressBook.forget(address);
            }

            // Left and Right go to the neighbours, Home and End to the ends.
            Keys.onLeftPressed: list.focusTile(index - 1)
            Keys.onRightPressed: list.focusTile(index + 1)
            Keys.onPressed: event => {
                if (event.key === Qt.Key_Home) {
                    list.focusTile(0);
                    event.accepted = true;
                } else if (event.key === Qt.Key_End) {
                    list.focusTile(list.count - 1);
                    event.accepted = true;
                }
            }
            // Tab onto a tile out of sight scrolls it in.
            onActiveFocusChanged: if (activeFocus)
                list.positionViewAtIndex(index, ListView.Contain)

            Connections {
                target: root
                function onRebuilt() {
                    tile.resetStatusDisplay();
                }
            }
        }
    }
}
