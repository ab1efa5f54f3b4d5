import QtQuick
import QtQuick.Window
import Qt5Compat.GraphicalEffects
import Tossly

// A square picture of a file, corners of radius 4: the first frame of an
// image file (decoded off the event loop at the drawn size, cropped to
// fill), the error icon when that fails, and the kind's icon otherwise.
Item {
    id: root

    property string fileType: "other"
    property string path: ""
    property real size: 48

    readonly property bool _picture: fileType === "image" && path !== ""
    // What is drawn: "picture", "error" or "icon".
    readonly property string shows: !_picture ? "icon" : still.status === Image.Error ? "error" : "picture"

    width: size
    height: size
    implicitWidth: size
    implicitHeight: size

    Image {
        id: still
        anchors.fill: parent
        visible: false
        asynchronous: true
        fillMode: Image.PreserveAspectCrop
        sourceSize.width: Math.ceil(root.size * Screen.devicePixelRatio)
        sourceSize.height: Math.ceil(root.size * Screen.devicePixelRatio)
        source: root._picture ? "image://thumbnail/" + encodeURIComponent(root.path) : ""
    }

    Rectangle {
        id: corners
        anchors.fill: parent
        radius: 4
        visible: false
    }

    OpacityMask {
        anchors.fill: parent
        visible: root.shows === "picture" && still.status === Image.Ready
        source: still
        maskSource: corners
    }

    Image {
        anchors.fill: parent
        visible: root.shows !== "picture"
        sourceSize.width: Math.ceil(root.size * Screen.devicePixelRatio)
        sourceSize.height: Math.ceil(root.size * Screen.devicePixelRatio)
        source: R.img(root.shows === "error" ? "file_icon_error.svg" : "file_icon_" + (root.fileType || "other") + ".svg")
    }
}
