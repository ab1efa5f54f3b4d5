import QtQuick
import QtQuick.Dialogs
import Tossly

// The send page for SendActions' device: over the blurred home screen, the
// device's tile in the middle and the text bar 32 px below it. Enter sends
// the text, the pick button sends files, Ctrl+V pastes; a click beside the
// bar and the tile, or on the tile, or Escape closes the page.
BlurPageTransition {
    id: root

    readonly property int tileWidth: 160
    readonly property int tileHeight: 196
    readonly property int gap: 32
    readonly property real columnTop: Math.round((height - tileHeight - gap - 48) / 2)
    readonly property point restAt: Qt.point(Math.round((width - tileWidth) / 2), columnTop)
    // Where the tile flies from and back to: its place in the home row.
    property point flyFrom: restAt
    // This page's sends of a text, which empty the field when they end.
    property var textSends: []

    function takeFlightStart() {
        const source = TileFlight.source;
        flyFrom = source ? source.mapToItem(root, 0, 0) : restAt;
    }

    function dismiss() {
        if (root.closing)
            return;
        takeFlightStart();
        root.close();
    }

    Component.onCompleted: {
        TileFlight.token = SendActions.token;
        takeFlightStart();
        root.open();
        bar.field.forceActiveFocus();
    }

    // Escape closes the page; the tile it was opened from gets the keyboard back.
    Keys.onEscapePressed: root.dismiss()

    onClosed: {
        TileFlight.token = "";
        TileFlight.source = null;
        SendActions.close();
    }

    // Anywhere beside the bar and the tile.
    MouseArea {
        // A click here dismisses what lies above; screen readers hear it as such.
        Accessible.role: Accessible.Pane
        Accessible.name: qsTrId("a11y_close")
        anchors.fill: parent
        onClicked: root.dismiss()
    }

    // The window still moves by the strip along the top.
    MoveWindow {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        onClicked: root.dismiss()
    }

    InputBar {
        id: bar
        anchors.horizontalCenter: parent.horizontalCenter
        y: root.columnTop + root.tileHeight + root.gap - 8 * root.value
        onSubmitted: text => {
            const request = SendActions.sendText(text);
            if (request > 0)
                root.textSends.push(request);
        }
        onPickRequested: SendActions.pickFiles()
    }

    overlay: DeviceTile {
        id: pageTile
        inSendPage: true
        token: SendActions.token
        name: SendActions.name
        deviceType: SendActions.deviceType
        // A straight line between the home row and the middle of the page.
        x: root.flyFrom.x + (root.restAt.x - root.flyFrom.x) * root.value
        y: root.flyFrom.y + (root.restAt.y - root.flyFrom.y) * root.value
        onCloseRequested: root.dismiss()
        // The field lets go of the keyboard first: a later Ctrl+V does nothing.
        // The tile keeps it, so Tab goes on from where the person was.
        onCancelRequested: pageTile.forceActiveFocus()
    }

    Connections {
        target: SendActions
        function onSendFinished(request, clearField) {
            const at = root.textSends.indexOf(request);
            if (at < 0)
                return;
            root.textSends.splice(at, 1);
            if (clearField)
                bar.text = "";
        }
        function onFileDialogRequested() {
            picker.open();
        }
    }

    FileDialog {
        id: picker
        fileMode: FileDialog.OpenFiles
        onAccepted: SendActions.sendPicked(selectedFiles)
        onRejected: SendActions.sendPicked([])
    }
}
