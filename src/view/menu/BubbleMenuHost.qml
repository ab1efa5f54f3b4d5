import QtQuick
import Tossly
import "../history/geometry.js" as Geometry

// Lies over the whole window and shows the one open bubble menu. While a
// menu is open, a click or right click anywhere outside it closes it.
Item {
    id: root

    property BubbleMenu menu: null

    function close() {
        if (menu) {
            menu.destroy();
            menu = null;
        }
        BubbleMenuManager.open = false;
    }

    function show(items, x, y) {
        close();
        if (!items || items.length === 0)
            return;
        const top = Geometry.bubbleTop(y, items.length, root.height);
        menu = menuComponent.createObject(root, {
            items: items,
            x: x,
            y: top
        });
        BubbleMenuManager.open = menu !== null;
    }

    Connections {
        target: BubbleMenuManager
        function onShowRequested(items, x, y) {
            root.show(items, x, y);
        }
        function onHideRequested() {
            root.close();
        }
    }

    MouseArea {
        // A click here dismisses what lies above; screen readers hear it as such.
        Accessible.role: Accessible.Pane
        Accessible.name: qsTrId("a11y_close")
        anchors.fill: parent
        // A fading menu no longer holds the pointer.
        enabled: root.menu !== null && !root.menu.closing
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onPressed: root.close()
    }

    Component {
        id: menuComponent
        BubbleMenu {
            id: bubble
            onItemChosen: BubbleMenuManager.open = false
            onHidden: if (root.menu === bubble)
                root.close()
        }
    }
}
