import QtQuick
import QtQuick.Window
import Tossly

// A square picture of a file, corners of radius 4: the first frame of an
// image file (decoded off the event loop at the drawn size, cropped to
// fill, its corners already cut round by the provider), the error icon when
// that fails, and the kind's icon otherwise. `active` false lets go of the
// picture (a row put aside for reuse).
Item {
    id: root

    property string fileType: "other"
    property string path: ""
    property real size: 48
    property real radius: 4
    property bool active: true

    readonly property bool _picture: fileType === "image" && path !== ""
    readonly property int _side: Math.ceil(root.size * Screen.devicePixelRatio)
    // What is drawn: "picture", "error" or "icon".
    readonly property string shows: !_picture ? "icon" : still.status === Image.Error ? "error" : "picture"

    width: size
    height: size
    implicitWidth: size
    implicitHeight: size

    Image {
        id: still
        anchors.fill: parent
        visible: root.shows === "picture" && status === Image.Ready
        asynchronous: true
        // The provider's cache is the one copy: Qt's own would hold a second.
        cache: false
        sourceSize.width: root._side
        sourceSize.height: root._side
        source: root._picture && root.active ? "image://thumbnail/" + encodeURIComponent(root.path) + "?radius="
                                               + Math.round(root.radius * Screen.devicePixelRatio) : ""
    }

    // Icons are few and shared by every row through Qt's pixmap cache.
    Image {
        anchors.fill: parent
        visible: root.shows !== "picture"
        sourceSize.width: root._side
        sourceSize.height: root._side
        source: !root.active || !visible ? "" : R.img(root.shows === "error" ? "file_icon_error.svg" : "file_icon_" + (root.fileType || "other") + ".svg")
    }
}
