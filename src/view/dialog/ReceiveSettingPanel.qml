import QtQuick
import Tossly

// "Who can send to me": the four choices, the known devices with a button
// to forget each, and this device's own name and fingerprint, which the
// other device lists for it. Opens over the home screen like a dialog;
// the close button, Escape and a click beside it close it. The dialog layer
// gives it the keyboard on its first choice and keeps Tab inside.
FocusScope {
    id: root

    signal closeRequested

    readonly property real margin: 24
    readonly property real choiceHeight: 40
    readonly property real deviceHeight: 52
    // Rows of known devices shown before the list scrolls.
    readonly property int shownDevices: 4

    implicitWidth: 420
    implicitHeight: card.height
    width: implicitWidth
    height: implicitHeight

    Accessible.role: Accessible.Dialog
    //% "Who can send to me"
    Accessible.name: qsTrId("receive_setting")

    Component.onCompleted: ReceiveSetting.refresh()

    // A choice: a round mark and the title. Space or Enter chooses it; the
    // arrows move along the choices as in any group of radio buttons.
    component Choice: Item {
        id: choice

        property string value
        property string title
        property Item previous
        property Item next
        readonly property bool chosen: ReceiveSetting.policy === value
        // The window's focus ring lies on the row's own rounded edge.
        readonly property real radius: 8
        readonly property real focusRingInset: 0

        function choose() {
            ReceiveSetting.choose(choice.value);
        }

        width: parent ? parent.width : 0
        height: root.choiceHeight
        activeFocusOnTab: true

        Accessible.role: Accessible.RadioButton
        Accessible.name: choice.title
        Accessible.checkable: true
        Accessible.checked: choice.chosen
        Accessible.focusable: true
        Accessible.onPressAction: choice.choose()
        Accessible.onToggleAction: choice.choose()

        Keys.onSpacePressed: choice.choose()
        Keys.onReturnPressed: choice.choose()
        Keys.onEnterPressed: choice.choose()
        Keys.onUpPressed: if (choice.previous) {
            choice.previous.forceActiveFocus(Qt.OtherFocusReason);
            choice.previous.choose();
        }
        Keys.onDownPressed: if (choice.next) {
            choice.next.forceActiveFocus(Qt.OtherFocusReason);
            choice.next.choose();
        }

        Rectangle {
            anchors.fill: parent
            radius: choice.radius
            color: choiceMouse.containsMouse ? R.grey5 : "transparent"
            Behavior on color {
                ColorAnimation {
                    duration: 100
                }
            }
        }

        // The mark: a ring, filled in the brand colour with a dark dot when chosen.
        Rectangle {
            id: mark
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            width: 20
            height: 20
            radius: 10
            color: choice.chosen ? R.brand1 : "transparent"
            border.width: choice.chosen ? 0 : 1.5
            border.color: R.grey3

            Rectangle {
                anchors.centerIn: parent
                visible: choice.chosen
                width: 8
                height: 8
                radius: 4
                color: R.grey8
            }
        }

        Text {
            anchors.left: mark.right
            anchors.leftMargin: 12
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: choice.title
            font: choice.chosen ? R.medium_14 : R.regular_14
            color: R.textColor
            elide: Text.ElideRight
            Accessible.ignored: true
        }

        MouseArea {
            id: choiceMouse
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: choice.choose()
        }
    }

    // A section's heading: small and dim.
    component Heading: Text {
        width: parent ? parent.width : 0
        font: R.medium_14
        color: R.grey3
        elide: Text.ElideRight
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    component Divider: Rectangle {
        width: parent ? parent.width : 0
        height: 1
        color: R.grey4
    }

    Rectangle {
        id: card
        width: root.width
        height: content.implicitHeight
        radius: 16
        color: R.grey6

        // Clicks on the card stay on it; only the barrier around closes.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
        }

        Column {
            id: content
            x: root.margin
            width: parent.width - 2 * root.margin
            topPadding: 24
            bottomPadding: 24
            spacing: 12

            Text {
                width: parent.width - 40
                height: 32
                verticalAlignment: Text.AlignVCenter
                text: qsTrId("receive_setting")
                font: R.semibold_16
                color: R.textColor
                elide: Text.ElideRight
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }

            Column {
                width: parent.width

                Choice {
                    id: everyone
                    value: "everyone"
                    //% "Everyone"
                    title: qsTrId("receive_everyone")
                    next: ask
                }
                Choice {
                    id: ask
                    value: "ask"
                    //% "Ask me first"
                    title: qsTrId("receive_ask")
                    previous: everyone
                    next: known
                }
                Choice {
                    id: known
                    value: "known"
                    //% "Known devices only"
                    title: qsTrId("receive_known")
                    previous: ask
                    next: nobody
                }
                Choice {
                    id: nobody
                    value: "none"
                    //% "No one"
                    title: qsTrId("receive_none")
                    previous: known
                }
            }

            Divider {}

            Heading {
                //% "Known devices"
                text: qsTrId("known_devices")
            }

            // Either "No known devices yet" or the list, each made only while
            // it shows: the accessibility bridge gives a place on the screen
            // only to what is in sight when first asked.
            Loader {
                width: parent.width
                active: ReceiveSetting.knownDevices.count === 0
                visible: active
                sourceComponent: Text {
                    //% "No known devices yet"
                    text: qsTrId("known_devices_empty")
                    font: R.regular_14
                    color: R.textColor
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }

            // The list scrolls past a few rows; the row with the keyboard
            // is scrolled into view.
            Loader {
                id: deviceList
                width: parent.width
                active: ReceiveSetting.knownDevices.count > 0
                visible: active
                sourceComponent: Flickable {
                    id: deviceFlick

                    height: Math.min(deviceColumn.implicitHeight, root.shownDevices * root.deviceHeight)
                    contentWidth: width
                    contentHeight: deviceColumn.implicitHeight
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds

                    function show(item) {
                        const top = item.mapToItem(deviceColumn, 0, 0).y;
                        if (top < contentY)
                            contentY = top;
                        else if (top + item.height > contentY + height)
                            contentY = top + item.height - height;
                    }

                    // The row at `at`, if there is one.
                    function rowAt(at) {
                        return devices.itemAt(at);
                    }

                    Column {
                        id: deviceColumn
                        width: deviceFlick.width

                        Repeater {
                            id: devices
                            model: ReceiveSetting.knownDevices

                            Item {
                                id: device

                                required property int index
                                required property string token
                                required property string name
                                required property string fingerprint

                                width: deviceColumn.width
                                height: root.deviceHeight

                                Column {
                                    anchors.left: parent.left
                                    anchors.right: forget.left
                                    anchors.rightMargin: 12
                                    anchors.verticalCenter: parent.verticalCenter
                                    spacing: 2

                                    Text {
                                        width: parent.width
                                        text: device.name
                                        textFormat: Text.PlainText
                                        font: R.medium_14
                                        color: R.textColor
                                        elide: Text.ElideRight
                                        maximumLineCount: 1
                                        Accessible.role: Accessible.StaticText
                                        Accessible.name: text
                                        Accessible.description: device.fingerprint
                                    }

                                    Text {
                                        width: parent.width
                                        text: device.fingerprint
                                        font: R.regular_12
                                        color: R.grey3
                                        elide: Text.ElideRight
                                        Accessible.ignored: true
                                    }
                                }

                                CustomButton {
                                    id: forget
                                    readonly property real focusRingInset: 0
                                    anchors.right: parent.right
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: forgetLabel.implicitWidth + 28
                                    height: 32
                                    radius: 16
                                    color: R.grey7
                                    hoverColor: R.grey5
                                    //% "Forget %1"
                                    Accessible.name: qsTrId("forget_device_arg").arg(device.name)
                                    onActiveFocusChanged: if (activeFocus)
                                        deviceFlick.show(device)
                                    onClicked: {
                                        // The keyboard stays in the list once this row has gone.
                                        if (forget.activeFocus)
                                            root._refocusAt = device.index;
                                        ReceiveSetting.forget(device.token);
                                    }

                                    Text {
                                        id: forgetLabel
                                        anchors.centerIn: parent
                                        //% "Forget"
                                        text: qsTrId("forget_device")
                                        font: R.regular_14
                                        color: R.textColor
                                        Accessible.ignored: true
                                    }
                                }
                            }
                        }
                    }
                }
            }

            Text {
                width: parent.width
                //% "A device becomes known when you accept it with \"Always accept from this device\"."
                text: qsTrId("known_devices_hint")
                font: R.regular_12
                color: R.grey3
                wrapMode: Text.Wrap
                lineHeight: 1.15
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Divider {}

            Heading {
                //% "This device"
                text: qsTrId("this_device")
            }

            Column {
                width: parent.width
                spacing: 2

                Text {
                    width: parent.width
                    text: ReceiveSetting.ownName
                    textFormat: Text.PlainText
                    font: R.medium_14
                    color: R.textColor
                    elide: Text.ElideRight
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    Accessible.description: ReceiveSetting.ownFingerprint
                }

                Text {
                    width: parent.width
                    text: ReceiveSetting.ownFingerprint
                    font: R.regular_12
                    color: R.grey3
                    elide: Text.ElideRight
                    Accessible.ignored: true
                }
            }

            Text {
                width: parent.width
                //% "Other devices list this one with these digits: compare them on both screens."
                text: qsTrId("this_device_hint")
                font: R.regular_12
                color: R.grey3
                wrapMode: Text.Wrap
                lineHeight: 1.15
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        CustomIconButton {
            id: closeButton
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.topMargin: 20
            anchors.rightMargin: 20
            iconName: "icon_close.svg"
            iconSize: 20
            iconTint: R.grey3
            margin: 6
            radius: width / 2
            color: R.grey7
            hoverColor: R.grey5
            readonly property real focusRingInset: -2
            //% "Close"
            Accessible.name: qsTrId("a11y_close")
            onClicked: root.closeRequested()
        }
    }

    // The row whose Forget button had the keyboard; once the list has
    // followed, the button now in that place (or the last) takes it.
    property int _refocusAt: -1

    Connections {
        target: ReceiveSetting.knownDevices
        function onCountChanged() {
            if (root._refocusAt < 0)
                return;
            const count = ReceiveSetting.knownDevices.count;
            const at = Math.min(root._refocusAt, count - 1);
            root._refocusAt = -1;
            // None left: the control after the list.
            if (at < 0) {
                closeButton.forceActiveFocus(Qt.TabFocusReason);
                return;
            }
            const row = deviceList.item ? deviceList.item.rowAt(at) : null;
            if (row)
                KeyboardFocus.focusFirst(row);
        }
    }
}
