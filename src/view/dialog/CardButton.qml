import QtQuick
import Tossly

// A button across the bottom of a dialog card, square and 56 px high. Like
// every CustomButton the keyboard reaches it and Enter or Space clicks it.
// The window's focus ring goes round `ringShape`, 3 px inside its edges with
// rounded corners, so it keeps clear of the card's own rounded corners. The
// label goes inside as a child.
CustomButton {
    readonly property Item focusRingItem: ringShape
    readonly property real focusRingInset: 0

    height: 56
    radius: 0
    color: R.grey6
    hoverColor: R.grey5

    Item {
        id: ringShape
        readonly property real radius: 6
        anchors.fill: parent
        anchors.margins: 3
    }
}
