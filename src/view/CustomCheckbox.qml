import QtQuick
import Tossly

// A 20 px tick box with no gestures of its own: the row holding it toggles it.
Image {
    id: root

    property bool ticked: false
    property bool checkEnabled: true

    width: 20
    height: 20
    sourceSize.width: 20
    sourceSize.height: 20
    source: !checkEnabled ? R.img("check_disable.svg") : ticked ? R.img("check_selected.svg") : R.img("check_normal.svg")

    Accessible.role: Accessible.CheckBox
    Accessible.checkable: true
    Accessible.checked: ticked
}
