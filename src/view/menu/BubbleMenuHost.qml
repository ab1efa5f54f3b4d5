import QtQuick
import Tossly
import "../history/geometry.js" as Geometry

// Lies over the whole window and shows the one open bubble menu. While a
// menu is open, a click or right click anywhere outside it closes it. The
// keyboard goes into the menu and back to whoever opened it.
Item {
    id: root

    property BubbleMenu menu: null
    // Who had the keyboard when the menu opened (an entry): it gets it back.
    property Item _opener: null

    function close() {
        if (menu) {
            menu.destroy();
            menu = null;
        }
        BubbleMenuManager.open = false;
        _giveFocusBack();
    }

    function _giveFocusBack() {
        const back = _opener;
        _opener = null;
        if (back && back.visible && back.enabled)
            back.forceActiveFocus();
    }

    function show(items, x, y) {
        const opener = Window.activeFocusItem;
        close();
        if (!items || items.length === 0)
            return;
        _opener = opener;
        const top = Geometry.bubbleTop(y, items.length, root.height);
        menu = menuComponent.createObject(root, {
            items: items,
            x: x,
            y: top
        });
        BubbleMenuManager.open = menu !== null;
        // The keyboard goes into the menu, on its first item.
        if (menu)
            KeyboardFocus.focusFirst(menu);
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
            // The entry has the keyboard again before the item's action
            // runs, so a dialog it opens gives it back there.
            onItemChosen: {
                BubbleMenuManager.open = false;
                root._giveFocusBack();
            }
            onHidden: if (root.menu === bubble)
                root.close()
            // Up and Down go round the items; Escape closes the menu.
            Keys.onUpPressed: KeyboardFocus.moveWithin(bubble, false)
            Keys.onDownPressed: KeyboardFocus.moveWithin(bubble, true)
            Keys.onTabPressed: KeyboardFocus.moveWithin(bubble, true)
            Keys.onBacktabPressed: KeyboardFocus.moveWithin(bubble, false)
            Keys.onEscapePressed: root.close()
        }
    }
}
