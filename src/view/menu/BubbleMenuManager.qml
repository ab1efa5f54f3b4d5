pragma Singleton
import QtQuick

// The program's one bubble-menu manager: whoever opens a menu asks here,
// the host laid over the window draws it. Opening one closes any other.
QtObject {
    // items: [{ text, icon, action }] (the icon is not drawn on the desktop);
    // x, y: the pointer in the window.
    signal showRequested(var items, real x, real y)
    signal hideRequested

    // Whether a menu is open (the host keeps this up to date).
    property bool open: false

    function show(items, x, y) {
        showRequested(items, x, y);
    }

    function hide() {
        hideRequested();
    }
}
