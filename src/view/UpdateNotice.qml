import QtQuick
import Tossly

// The notice of a newer version: its change log, "Update" above "Not Now".
// `t` runs from 0 (hidden, no clicks) to 1 (shown) in 200 ms with `shown`,
// from the moment it is made; the home screen slides it by that value too.
// Its texts and buttons are at full opacity and in sight from the moment
// it is made (only the notice as a whole fades), so the accessibility
// bridge gives them a place on the screen: the home screen makes it only
// while it shows.
Item {
    id: root

    property bool shown: false
    property string changelog
    property real t: 0
    Component.onCompleted: t = Qt.binding(() => root.shown ? 1 : 0)

    signal updateClicked
    signal dismissClicked

    implicitWidth: 232
    implicitHeight: content.implicitHeight + 2 * content.y
    opacity: t
    visible: t > 0 || shown

    Behavior on t {
        NumberAnimation {
            duration: 200
        }
    }

    // A button as wide as the notice, its label centred.
    component WideButton: CustomButton {
        id: button

        property string label
        property color labelColor: R.textColor

        width: parent ? parent.width : 0
        height: 36
        radius: 18
        Accessible.name: button.label

        Text {
            anchors.centerIn: parent
            width: Math.min(implicitWidth, button.width - 24)
            elide: Text.ElideRight
            text: button.label
            font: R.medium_14
            color: button.labelColor
            Accessible.ignored: true
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: 16
        color: R.grey6
        border.width: 1
        border.color: R.grey5
    }

    // Clicks beside the buttons stay on the notice.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
    }

    Column {
        id: content
        x: 16
        y: 16
        width: parent.width - 2 * x

        Row {
            spacing: 8

            Image {
                anchors.verticalCenter: parent.verticalCenter
                width: 20
                height: 20
                sourceSize.width: 40
                sourceSize.height: 40
                source: R.img("thinsmooth.svg")
            }

            Text {
                anchors.verticalCenter: parent.verticalCenter
                //% "New version"
                text: qsTrId("new_version")
                font: R.medium_16
                color: R.textColor
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        Item {
            width: 1
            height: 12
        }

        Text {
            width: parent.width
            //% "What‘s new:"
            text: qsTrId("whats_new")
            font: R.medium_14
            color: R.grey2
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Item {
            width: 1
            height: 4
        }

        // Shown as written, line breaks kept; a very long log is cut short.
        Text {
            width: parent.width
            text: root.changelog
            textFormat: Text.PlainText
            font: R.regular_14
            color: R.grey3
            wrapMode: Text.Wrap
            maximumLineCount: 12
            elide: Text.ElideRight
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Item {
            width: 1
            height: 16
        }

        WideButton {
            //% "Update"
            label: qsTrId("update")
            color: R.brand1
            hoverColor: Qt.lighter(R.brand1, 1.12)
            labelColor: R.grey8
            onClicked: root.updateClicked()
        }

        Item {
            width: 1
            height: 8
        }

        WideButton {
            //% "Not Now"
            label: qsTrId("not_now")
            color: R.grey7
            hoverColor: R.grey5
            onClicked: root.dismissClicked()
        }
    }
}
