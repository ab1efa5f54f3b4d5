import QtQuick
import Qt5Compat.GraphicalEffects
import Tossly

// A CustomButton whose content is one icon inside an even margin.
CustomButton {
    id: root

    property string iconName
    property real iconSize: 20
    property real margin: 0
    // Transparent means: draw the icon in its own colours.
    property color iconTint: "transparent"

    implicitWidth: iconSize + 2 * margin
    implicitHeight: iconSize + 2 * margin
    width: implicitWidth
    height: implicitHeight
    hoverEnabled: true

    Image {
        id: icon
        anchors.centerIn: parent
        width: root.iconSize
        height: root.iconSize
        sourceSize.width: root.iconSize
        sourceSize.height: root.iconSize
        source: R.img(root.iconName)
        fillMode: Image.PreserveAspectFit
        visible: root.iconTint.a === 0
    }

    ColorOverlay {
        anchors.fill: icon
        source: icon
        color: root.iconTint
        visible: root.iconTint.a !== 0
        cached: true
    }
}
