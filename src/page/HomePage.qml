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

    // Below the window buttons at the top right.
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

    Connections {
        target: Home
        function onFindTipsRequested() {
            root.findTipsVisible = true;
        }
    }

    // Sees every release on the screen without taking it from what lies
    // below: one beside the open tips closes them.
    PointHandler {
        acceptedButtons: Qt.AllButtons
        onActiveChanged: {
            if (active || !root.findTipsVisible)
                return;
            const inside = findTipsPanel.mapFromItem(null, point.scenePosition);
            if (!findTipsPanel.contains(inside))
                root.findTipsVisible = false;
        }
    }

    UpdateNotice {
        id: updateNotice
        width: 232
        anchors.right: parent.right
        anchors.rightMargin: 20 * t
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 40 + R.contextBottom
        shown: Updates.noticeVisible
        changelog: Updates.changelog
        onUpdateClicked: Updates.update()
        onDismissClicked: Updates.dismiss()
    }

    // Above the link; it sinks 20 px into place while it fades in.
    FindTipsPanel {
        id: findTipsPanel
        anchors.horizontalCenter: parent.horizontalCenter
        y: root.height - height - (root.findTipsVisible ? 136 : 156)
        opacity: root.findTipsVisible ? 1 : 0
        visible: opacity > 0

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
    }

    // Placed last: above everything else on the home screen.
    PasteChooseToast {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
    }
}
