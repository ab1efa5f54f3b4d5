import QtQuick
import Tossly

// The home screen: the device row, the network image with its rings and
// ripple, the network line, the find-tips link, the history button and the
// more button; over them the update notice and the find tips.
Item {
    id: root

    property bool findTipsVisible: false

    readonly property string networkText: {
        if (!Network.connected)
            //% "Disconnected"
            return qsTrId("current_network_disconnected");
        if (Network.wifiName !== "")
            //% "Wi-Fi: %1"
            return qsTrId("current_network_arg").arg(Network.wifiName);
        //% "Connected"
        return qsTrId("current_network_connected");
    }

    focus: true
    Component.onCompleted: forceActiveFocus()

    Keys.onPressed: event => {
        if (event.matches(StandardKey.Paste)) {
            Home.paste();
            event.accepted = true;
        }
    }

    HomeBackground {
        anchors.fill: parent
        centerX: networkImage.x + networkImage.width / 2
        centerY: networkImage.y + networkImage.height / 2
    }

    ScanRipple {
        anchors.fill: parent
        centerX: networkImage.x + networkImage.width / 2
        centerY: networkImage.y + networkImage.height / 2
        paused: !Network.connected
    }

    // Below the window buttons at the top right; declared before the row so
    // that Tab reaches it right after the window buttons.
    CustomIconButton {
        id: moreButton
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: 44
        anchors.rightMargin: 20
        iconName: "more.svg"
        iconSize: 20
        margin: 8
        radius: width / 2
        color: R.grey7
        hoverColor: R.grey6
        //% "More"
        Accessible.name: qsTrId("a11y_more")
        onClicked: Home.openMore()
    }

    // The band from 20 px below the top to 256 px above the bottom.
    Item {
        id: rowBand
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.topMargin: 20
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 256 + R.contextBottom

        DeviceRow {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    Image {
        id: networkImage
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: networkLine.top
        anchors.bottomMargin: 20
        width: 88
        height: 88
        sourceSize.width: 176
        sourceSize.height: 176
        source: Network.connected ? R.img("home_wifi.svg") : R.img("home_wifi_disconnected.svg")
    }

    Text {
        id: networkLine
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: findLink.top
        anchors.bottomMargin: 8
        width: Math.min(implicitWidth, parent.width - 40)
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        text: root.networkText
        font: R.medium_16
        color: R.textColor
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    MouseText {
        id: findLink
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: historyButton.top
        anchors.bottomMargin: 32
        //% "Can't find other devices?"
        text: qsTrId("find_tips")
        // While the tips are open a release beside them closes them; the link waits.
        enabled: !root.findTipsVisible
        onTapped: Home.showFindTips()
    }

    ReceiveRecordButton {
        id: historyButton
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 40 + R.contextBottom
        onClicked: Home.openHistory()
    }

    Connections {
        target: Home
        function onFindTipsRequested() {
            // Opened from the keyboard, the tips take it, so Escape closes them.
            const fromKeyboard = findLink.activeFocus;
            root.findTipsVisible = true;
            if (fromKeyboard && findTipsPanel.item)
                findTipsPanel.item.forceActiveFocus(Qt.TabFocusReason);
        }
    }

    // Sees every release on the screen without taking it from what lies
    // below: one beside the open tips closes them.
    PointHandler {
        acceptedButtons: Qt.AllButtons
        onActiveChanged: {
            if (active || !root.findTipsVisible)
                return;
            const panel = findTipsPanel.item;
            const inside = panel ? panel.mapFromItem(null, point.scenePosition) : Qt.point(-1, -1);
            if (!panel || !panel.contains(inside))
                root.findTipsVisible = false;
        }
    }

    // Made only while it shows or fades out: a notice that waited hidden
    // from the start would be known to screen readers as a thing with no
    // place on the screen (the accessibility bridge offers a place only to
    // what is in sight when first asked), and would stay so once shown.
    Loader {
        id: updateNotice
        // The notice's fade, as the notice reports it (outlives the notice).
        property real t: 0
        width: 232
        height: item ? item.implicitHeight : 0
        anchors.right: parent.right
        anchors.rightMargin: 20 * t
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 40 + R.contextBottom
        active: Updates.noticeVisible || t > 0
        sourceComponent: UpdateNotice {
            shown: Updates.noticeVisible
            changelog: Updates.changelog
            onUpdateClicked: Updates.update()
            onDismissClicked: Updates.dismiss()
            onTChanged: updateNotice.t = t
        }
    }

    // Above the link; it sinks 20 px into place while it fades in. Made only
    // while it shows or fades out, as the update notice.
    Loader {
        id: findTipsPanel
        anchors.horizontalCenter: parent.horizontalCenter
        y: root.height - height - (root.findTipsVisible ? 136 : 156)
        opacity: root.findTipsVisible ? 1 : 0
        active: root.findTipsVisible || opacity > 0
        visible: active

        Behavior on y {
            NumberAnimation {
                duration: 100
            }
        }
        Behavior on opacity {
            NumberAnimation {
                duration: 100
            }
        }

        sourceComponent: FindTipsPanel {
            id: tips
            // The keyboard reaches the tips while they show; Escape, or
            // leaving them, closes them and the link has the keyboard again.
            activeFocusOnTab: root.findTipsVisible
            Accessible.role: Accessible.ToolTip
            Accessible.name: findLink.text
            Accessible.focusable: true
            Keys.onEscapePressed: root.findTipsVisible = false
            onActiveFocusChanged: if (!activeFocus && root.findTipsVisible)
                root.findTipsVisible = false
        }
    }

    Connections {
        target: root
        function onFindTipsVisibleChanged() {
            // Later: the link takes the keyboard once it is enabled again.
            if (!root.findTipsVisible && findTipsPanel.item && findTipsPanel.item.activeFocus)
                Qt.callLater(() => findLink.forceActiveFocus(Qt.TabFocusReason));
        }
    }

    // Placed last: above everything else on the home screen. Made only
    // while it shows or fades out, as the update notice.
    Loader {
        id: pasteToast
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        // Whether the toast is still fading out, as it reports it.
        property bool fading: false
        active: Paste.choosing || fading
        sourceComponent: PasteChooseToast {
            onAChanged: pasteToast.fading = a > 0
        }
    }
}
