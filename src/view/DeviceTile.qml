import QtQuick
import Tossly

// One device: icon with its face, type badge and send ring, the name, and
// the status of a send to this device. Files dropped on it are sent at once.
CustomButton {
    id: root

    property string token
    property string name
    property string deviceType
    // True for the tile shown on the send page.
    property bool inSendPage: false
    // The remembered address this device answered at; empty when it was found otherwise.
    property string addedAddress

    // Raised before the send is cancelled (the send page listens).
    signal cancelRequested
    // On the send page a click closes the page.
    signal closeRequested
    // "Forget this device" was chosen; the row forgets it (and keeps the keyboard).
    signal forgetRequested(string address)

    readonly property string status: (token !== "" && Sending.targetToken === token) ? Sending.status : ""
    readonly property bool sendingNow: status === "waiting" || status === "sending"
    readonly property real ringValue: status === "sending" ? Sending.progress : status === "finished" ? 1 : 0

    // 0 = status fully shown, 1 = hidden. Holds for 700 ms, fades in the last 100.
    property real fade: 1
    readonly property real statusOpacity: fade <= 0.875 ? 1 : Math.max(0, (1 - fade) / 0.125)

    readonly property string statusText: {
        switch (status) {
        case "waiting":
        case "sending":
            // Speed and time left once the upload has run a second.
            if (status === "sending" && Sending.speedText !== "")
                return Sending.speedText;
            //% "Sending..."
            return qsTrId("status_sending");
        case "declined":
            //% "Declined"
            return qsTrId("status_decline");
        case "canceledBySender":
            //% "Canceled"
            return qsTrId("status_canceled");
        case "canceledByReceiver":
        case "finishedWithErrors":
            //% "Interrupted"
            return qsTrId("status_break");
        default:
            return "";
        }
    }

    // Called on creation and whenever the row is rebuilt.
    function resetStatusDisplay() {
        fadeRun.stop();
        const wasShown = fade < 1;
        fade = (status === "sending" || status === "waiting" || status === "canceledBySender") ? 0 : 1;
        // Cutting a finishing fade short still ends the finished send.
        if (wasShown && fade === 1 && status === "finished")
            Sending.resetState();
    }

    width: 160
    height: 196
    radius: 16
    color: "transparent"
    hoverColor: R.grey7
    highlighted: drop.containsDrag
    // The home tile is away on the send page while that page is open.
    visible: root.inSendPage || root.token === "" || TileFlight.token !== root.token

    Accessible.name: root.name
    // What the status row shows, and how the device was found when added by address.
    Accessible.description: [statusDescription, addedAddress !== "" ?
        //% "Added by address"
        qsTrId("a11y_added_by_address") : ""].filter(part => part !== "").join(" · ")
    // What the status row shows, with the progress of a send under way.
    readonly property string statusDescription: {
        if (statusOpacity <= 0)
            return "";
        if (status === "sending" && Sending.speedText !== "")
            //% "Sending... %1 %, %2"
            return qsTrId("a11y_sending_speed_arg").arg(Math.round(Sending.progress * 100)).arg(Sending.speedText);
        if (status === "sending")
            //% "Sending... %1 %"
            return qsTrId("a11y_sending_arg").arg(Math.round(Sending.progress * 100));
        if (status === "finished")
            //% "Sent"
            return qsTrId("a11y_sent");
        return statusText;
    }

    // A device added by address can be forgotten from its bubble menu: a
    // secondary click, or the Menu key or Shift+F10 on the focused tile.
    function _openMenuAt(x, y) {
        if (root.inSendPage || root.addedAddress === "")
            return;
        const address = root.addedAddress;
        BubbleMenuManager.show([{
                    //% "Forget this device"
                    text: qsTrId("forget_this_device"),
                    icon: "delete",
                    action: () => root.forgetRequested(address)
                }], x, y);
    }
    Keys.onMenuPressed: {
        const at = root.mapToItem(null, root.width / 2, root.height / 2);
        root._openMenuAt(at.x, at.y);
    }
    Keys.onPressed: event => {
        if (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier)) {
            const at = root.mapToItem(null, root.width / 2, root.height / 2);
            root._openMenuAt(at.x, at.y);
            event.accepted = true;
        }
    }

    TapHandler {
        acceptedButtons: Qt.RightButton
        enabled: !root.inSendPage && root.addedAddress !== ""
        onTapped: eventPoint => root._openMenuAt(eventPoint.scenePosition.x, eventPoint.scenePosition.y)
    }

    Component.onCompleted: resetStatusDisplay()

    onClicked: {
        if (root.inSendPage) {
            root.closeRequested();
        } else if (Paste.choosing) {
            Paste.sendTo(root.token);
        } else {
            TileFlight.source = root;
            Home.openSendPage(root.token);
        }
    }

    Connections {
        target: Sending
        function onStatusChanged(previousStatus, status, targetToken) {
            if (targetToken !== root.token || root.token === "")
                return;
            const active = status === "sending" || status === "waiting";
            if (previousStatus !== "sending" && active) {
                fadeRun.stop();
                root.fade = 0;
            } else if (previousStatus !== "finished" && status === "finished") {
                fadeRun.stop();
                fadeRun.from = root.fade;
                fadeRun.duration = Math.round(800 * (1 - root.fade));
                fadeRun.start();
            }
        }
    }

    NumberAnimation {
        id: fadeRun
        target: root
        property: "fade"
        to: 1
        duration: 800
        // Only a run that completes clears the finished send; a destroyed
        // tile takes its animation with it.
        onFinished: Sending.resetState()
    }

    Item {
        id: iconArea
        width: 72
        height: 72
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: 16

        ProgressRing {
            anchors.centerIn: parent
            width: 74
            height: 74
            value: root.ringValue
            opacity: root.statusOpacity
            visible: root.ringValue > 0
        }

        Image {
            id: deviceIcon
            anchors.centerIn: parent
            width: 64
            height: 64
            sourceSize.width: 64
            sourceSize.height: 64
            source: R.img("device_icon.svg")

            Image {
                id: smile
                anchors.horizontalCenter: parent.horizontalCenter
                y: 32
                width: 22
                height: 13
                sourceSize.width: 44
                sourceSize.height: 26
                source: R.img("device_smail.svg")
                scale: root.hovered ? 1.3 : 1.0
                Behavior on scale {
                    NumberAnimation {
                        duration: 100
                    }
                }
            }

            Rectangle {
                id: badge
                readonly property string logo: {
                    switch (root.deviceType) {
                    case "android":
                        return "icon_android.svg";
                    case "iOS":
                        return "icon_ios.svg";
                    case "macOS":
                        return "icon_macos.svg";
                    case "windows":
                        return "icon_windows.svg";
                    default:
                        return "";
                    }
                }
                visible: logo !== ""
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                width: 20
                height: 20
                radius: 8
                color: "#2E5202"

                Image {
                    anchors.centerIn: parent
                    width: 16
                    height: 16
                    sourceSize.width: 16
                    sourceSize.height: 16
                    source: badge.logo !== "" ? R.img(badge.logo) : ""
                }
            }
        }
    }

    Text {
        id: nameText
        anchors.top: iconArea.bottom
        anchors.topMargin: 12
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 24
        text: root.name
        font: R.medium_16
        color: R.textColor
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
        Accessible.ignored: true
    }

    Item {
        id: statusRow
        anchors.top: nameText.bottom
        anchors.topMargin: 8
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 16
        height: 24
        opacity: root.statusOpacity
        visible: root.status !== "" && root.statusOpacity > 0

        Row {
            id: statusLine
            anchors.centerIn: parent
            spacing: 2
            visible: root.statusText !== ""

            Text {
                anchors.verticalCenter: parent.verticalCenter
                // A long speed and time left shrinks to stay on the tile.
                width: Math.min(implicitWidth, root.width - 8 - (cancelButton.visible ? cancelButton.width + statusLine.spacing : 0))
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 8
                text: root.statusText
                font: R.medium_12
                color: root.sendingNow ? R.brand1 : R.red1
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            CustomIconButton {
                id: cancelButton
                anchors.verticalCenter: parent.verticalCenter
                visible: root.sendingNow
                iconName: "cancel_send.svg"
                iconSize: 24
                iconTint: R.grey4
                radius: 8
                //% "Cancel"
                Accessible.name: qsTrId("a11y_cancel_send")
                onClicked: {
                    root.cancelRequested();
                    Sending.cancel();
                }
            }
        }

        Image {
            anchors.centerIn: parent
            visible: root.status === "finished"
            width: 16
            height: 12
            sourceSize.width: 32
            sourceSize.height: 24
            source: R.img("state_finish.svg")
        }
    }

    DropArea {
        id: drop
        anchors.fill: parent
        onEntered: drag => {
            if (!drag.hasUrls)
                drag.accepted = false;
        }
        onDropped: dropEvent => {
            if (!dropEvent.hasUrls)
                return;
            dropEvent.acceptProposedAction();
            Sending.sendFiles(root.token, dropEvent.urls);
        }
    }
}
