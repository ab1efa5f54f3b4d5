import QtQuick
import Tossly

// The more menu's panel: the download card over the list of entries. It only
// draws and reports; MenuMoreManager decides what each entry does. Entries
// whose address is not set are left out; without "Send feedback", whose long
// press shares the log, "Share Log" takes its place.
Item {
    id: root

    property bool showDownload: false
    property bool showCommunity: false
    property bool showSocial: false
    property bool showFeedback: false
    property bool showUpdateCheck: false
    property string version

    signal downloadClicked
    signal howSendClicked
    signal receiveSettingClicked
    signal communityClicked
    signal socialClicked
    signal feedbackClicked
    signal feedbackLongPressed
    signal shareLogClicked
    signal checkUpdatesClicked

    readonly property real cornerRadius: 12
    readonly property real entryHeight: 40

    implicitWidth: 280
    implicitHeight: column.implicitHeight

    // Clicks on the panel stay on it: only clicks beside it close the menu.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
    }

    // One entry: icon, 12 px, the title on one line.
    component Entry: CustomButton {
        id: entry

        property string title
        property string icon

        width: parent ? parent.width : 0
        height: root.entryHeight
        radius: 8
        color: R.grey6
        hoverColor: R.grey5
        Accessible.role: Accessible.MenuItem
        Accessible.name: entry.title

        Image {
            id: entryIcon
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            width: 20
            height: 20
            sourceSize.width: 40
            sourceSize.height: 40
            source: R.img(entry.icon)
        }

        Text {
            anchors.left: entryIcon.right
            anchors.leftMargin: 12
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: entry.title
            font: R.regular_14
            color: R.textColor
            elide: Text.ElideRight
            maximumLineCount: 1
            Accessible.ignored: true
        }
    }

    Column {
        id: column
        width: parent.width

        CustomButton {
            id: downloadCard
            width: parent.width
            height: 88
            visible: root.showDownload
            // The card draws its own background: round above, square below
            // where the list goes on.
            color: "transparent"
            hoverColor: "transparent"
            //% "Download For Other \nSystems"
            Accessible.name: qsTrId("more_option_download_desktop").replace(/\s*\n\s*/g, " ")
            onClicked: root.downloadClicked()

            Item {
                anchors.fill: parent
                clip: true

                Rectangle {
                    width: parent.width
                    height: parent.height + root.cornerRadius
                    radius: root.cornerRadius
                    color: downloadCard.hovered ? R.grey6 : R.grey7
                    Behavior on color {
                        ColorAnimation {
                            duration: 100
                        }
                    }
                }
            }

            Image {
                id: downloadIcon
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                width: 56
                height: 56
                sourceSize.width: 112
                sourceSize.height: 112
                source: R.img("icon_download_device.svg")
            }

            Text {
                anchors.left: downloadIcon.right
                anchors.leftMargin: 16
                anchors.right: downloadArrow.left
                anchors.rightMargin: 8
                anchors.verticalCenter: downloadIcon.verticalCenter
                text: qsTrId("more_option_download_desktop")
                font: R.regular_14
                color: R.textColor
                wrapMode: Text.WordWrap
                Accessible.ignored: true
            }

            Image {
                id: downloadArrow
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: downloadIcon.verticalCenter
                width: 20
                height: 20
                sourceSize.width: 40
                sourceSize.height: 40
                source: R.img("icon_arrow_right.svg")
            }
        }

        // The entry list; with the card above it only its lower corners are round.
        Rectangle {
            width: parent.width
            height: entries.implicitHeight
            color: R.grey6
            radius: root.cornerRadius

            Rectangle {
                visible: root.showDownload
                width: parent.width
                height: root.cornerRadius
                color: R.grey6
            }

            Column {
                id: entries
                x: 4
                width: parent.width - 8
                topPadding: 4
                bottomPadding: 4
                spacing: 4

                Entry {
                    //% "How to send on desktop"
                    title: qsTrId("how_send_desktop")
                    icon: "icon_how_send.svg"
                    onClicked: root.howSendClicked()
                }
                Entry {
                    //% "Who can send to me"
                    title: qsTrId("receive_setting")
                    icon: "icon_receive_setting.svg"
                    onClicked: root.receiveSettingClicked()
                }
                Entry {
                    visible: root.showCommunity
                    //% "Discord community"
                    title: qsTrId("discord")
                    icon: "icon_discord.svg"
                    onClicked: root.communityClicked()
                }
                Entry {
                    visible: root.showSocial
                    //% "Follow Tossly‘s X"
                    title: qsTrId("more_option_twitter")
                    icon: "icon_twitter.svg"
                    onClicked: root.socialClicked()
                }
                Entry {
                    visible: root.showFeedback
                    //% "Send feedback"
                    title: qsTrId("send_feedback")
                    icon: "icon_feedback.svg"
                    onClicked: root.feedbackClicked()
                    onLongPressed: root.feedbackLongPressed()
                }
                Entry {
                    visible: !root.showFeedback
                    //% "Share Log"
                    title: qsTrId("share_log")
                    icon: "icon_share_log.svg"
                    onClicked: root.shareLogClicked()
                }
                Entry {
                    //% "Check updates"
                    title: qsTrId("more_option_check_version")
                    icon: "icon_update.svg"
                    visible: root.showUpdateCheck
                    onClicked: root.checkUpdatesClicked()
                }

                // Not a button: no hover, no click.
                Item {
                    width: parent.width
                    height: root.entryHeight

                    Text {
                        anchors.left: parent.left
                        anchors.leftMargin: 12
                        anchors.right: parent.right
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        //% "Version %1"
                        text: qsTrId("more_option_current_version").arg(root.version)
                        font: R.regular_14
                        color: R.grey3
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
        }
    }
}
