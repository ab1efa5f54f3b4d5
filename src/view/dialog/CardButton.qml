import QtQuick
import Tossly

// A button across the bottom of a dialog card, square and 56 px high, that
// the keyboard reaches too: Enter or Space clicks it, and the focus ring
// shows where the keyboard is. The label goes inside as a child.
CustomButton {
    id: cardButton

    height: 56
    radius: 0
    color: R.grey6
    hoverColor: R.grey5
    activeFocusOnTab: true
    Keys.onReturnPressed: cardButton.clicked()
    Keys.onEnterPressed: cardButton.clicked()
    Keys.onSpacePressed: cardButton.clicked()

    FocusRing {
        target: cardButton
    }
}
