import QtQuick
import Tossly

// What to try when no other device shows up: three tips in a speech bubble
// whose pointer sits in the middle of its bottom edge, and a field to add a
// device by its address where discovery cannot reach it. Clicks on the
// bubble are taken and do nothing. The keyboard lands in the field.
FocusScope {
    id: root

    function submit() {
        const text = addressField.text.trim();
        if (text !== "" && !AddressBook.busy)
            AddressBook.add(text);
    }

    Connections {
        target: AddressBook
        function onAdded() {
            addressField.clear();
        }
    }

    readonly property real pointerHeight: 8

    implicitWidth: 286
    implicitHeight: bubble.height + pointerHeight

    // A tip: its icon, 12 px, the text wrapping beside it.
    component Tip: Item {
        id: tip

        property string icon
        property string text

        width: parent ? parent.width : 0
        height: Math.max(tipIcon.height, tipText.implicitHeight)

        Image {
            id: tipIcon
            width: 40
            height: 40
            sourceSize.width: 80
            sourceSize.height: 80
            anchors.verticalCenter: parent.verticalCenter
            source: R.img(tip.icon)
        }

        Text {
            id: tipText
            anchors.left: tipIcon.right
            anchors.leftMargin: 12
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: tip.text
            wrapMode: Text.Wrap
            color: R.textColor
            font: R.style(14, Font.Medium)
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
    }

    // The pointer: a square turned by 45 degrees, half of it hidden under the bubble.
    Rectangle {
        readonly property real side: root.pointerHeight * Math.SQRT2
        x: (root.width - width) / 2
        y: bubble.height - height / 2
        width: side
        height: side
        rotation: 45
        antialiasing: true
        color: R.grey6
    }

    Rectangle {
        id: bubble
        width: parent.width
        height: tips.implicitHeight + 40
        radius: 16
        color: R.grey6

        Column {
            id: tips
            x: 20
            y: 20
            width: parent.width - 40
            spacing: 18

            Tip {
                icon: "icon_find_wifi.svg"
                //% "Connect all devices to the same Wi-Fi"
                text: qsTrId("find_tip1")
            }
            Tip {
                icon: "icon_find_device.svg"
                //% "Open Tossly on all devices"
                text: qsTrId("find_tip2")
            }
            Tip {
                icon: "icon_find_lock.svg"
                //% "Grant Tossly the necessary permissions"
                text: qsTrId("find_tip3")
            }

            Text {
                width: parent.width
                //% "On another network? Add a device by its address:"
                text: qsTrId("address_tip")
                wrapMode: Text.Wrap
                color: R.textColor
                font: R.style(14, Font.Medium)
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Item {
                width: parent.width
                height: 36

                Rectangle {
                    id: fieldBox
                    anchors.left: parent.left
                    anchors.right: addButton.left
                    anchors.rightMargin: 8
                    height: parent.height
                    radius: 10
                    color: R.grey7

                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.IBeamCursor
                        onClicked: addressField.forceActiveFocus()
                    }

                    TextInput {
                        id: addressField
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.leftMargin: 12
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        focus: true
                        activeFocusOnTab: true
                        // An address is short; what is longer is not one.
                        maximumLength: 260
                        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhUrlCharactersOnly
                        font: R.regular_14
                        color: R.textColor
                        selectionColor: R.grey5
                        selectedTextColor: R.textColor
                        selectByMouse: true
                        clip: true
                        property Item focusRingItem: fieldBox

                        Accessible.role: Accessible.EditableText
                        //% "Device address"
                        Accessible.name: qsTrId("address_field")

                        cursorDelegate: Rectangle {
                            width: 2
                            color: R.accent
                            visible: addressField.cursorVisible
                        }

                        onAccepted: root.submit()

                        Text {
                            anchors.fill: parent
                            verticalAlignment: Text.AlignVCenter
                            visible: addressField.text === "" && !addressField.preeditText
                            //% "192.168.1.20"
                            text: qsTrId("address_placeholder")
                            font: R.regular_14
                            color: R.grey3
                            elide: Text.ElideRight
                            Accessible.ignored: true
                        }
                    }
                }

                CustomButton {
                    id: addButton
                    anchors.right: parent.right
                    width: Math.max(64, addLabel.implicitWidth + 28)
                    height: parent.height
                    radius: 10
                    color: R.brand1
                    hoverColor: R.accent
                    // Dimmed rather than disabled: it keeps the keyboard while an address is asked.
                    opacity: AddressBook.busy || addressField.text.trim() === "" ? 0.5 : 1
                    //% "Add"
                    Accessible.name: qsTrId("address_add")
                    onClicked: root.submit()

                    Text {
                        id: addLabel
                        anchors.centerIn: parent
                        text: addButton.Accessible.name
                        font: R.medium_14
                        color: "#1B1C27"
                        Accessible.ignored: true
                    }
                }
            }
        }
    }
}
