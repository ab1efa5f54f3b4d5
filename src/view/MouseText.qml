import QtQuick
import Tossly

// A text link: 14 px, grey3, grey2 under the pointer; a click, or Enter or
// Space while it has the keyboard, runs `tapped`.
MouseStateBuilder {
    id: root

    property string text
    property int weight: Font.Medium
    property int horizontalAlignment: Text.AlignHCenter

    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight

    activeFocusOnTab: enabled
    Keys.onReturnPressed: root.tapped()
    Keys.onEnterPressed: root.tapped()
    Keys.onSpacePressed: root.tapped()

    Accessible.role: Accessible.Link
    Accessible.name: root.text
    Accessible.focusable: true
    Accessible.onPressAction: if (root.enabled)
        root.tapped()

    Text {
        id: label
        anchors.fill: parent
        text: root.text
        horizontalAlignment: root.horizontalAlignment
        verticalAlignment: Text.AlignVCenter
        color: root.isMouseOver ? R.grey2 : R.grey3
        font: R.style(14, root.weight)
    }
}
