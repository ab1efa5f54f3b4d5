import QtQuick
import Qt5Compat.GraphicalEffects
import Tossly

// The confirmation card: the title, an optional message, an optional
// checkbox row (ticked at first; the whole row toggles it), and Cancel /
// Confirm side by side, or the confirm button alone for a notice.
Item {
    id: root

    property string title
    // Empty means "Confirm" / "Cancel".
    property string ok
    property string cancel
    property string checkboxContent
    property bool confirmIsDanger: false
    property bool checked: true
    // Shown under the title; empty shows nothing.
    property string message
    // One button (the confirm one, across the card): a notice, not a question.
    property bool single: false

    readonly property bool hasCheckbox: checkboxContent !== ""
    readonly property real buttonHeight: 56

    // result: "confirm" or "cancel"; checked: the box's state, true without one.
    signal answered(string result, bool checked)

    function focusConfirm() {
        okButton.forceActiveFocus();
    }

    implicitWidth: 295
    implicitHeight: card.height
    width: implicitWidth
    height: implicitHeight

    Accessible.role: Accessible.Dialog
    Accessible.name: root.title
    Accessible.description: root.message

    Rectangle {
        id: card
        width: root.width
        height: body.height + 0.5 + root.buttonHeight
        radius: 12
        color: R.grey6
        // The square buttons keep to the card's rounded corners.
        layer.enabled: true
        layer.effect: OpacityMask {
            maskSource: Rectangle {
                width: card.width
                height: card.height
                radius: card.radius
            }
        }

        // Clicks on the card stay on the card.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
        }

        Column {
            id: body
            width: parent.width
            topPadding: 32
            bottomPadding: 32
            spacing: 16

            Text {
                x: 24
                width: parent.width - 48
                text: root.title
                font: R.medium_16
                color: R.textColor
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Text {
                visible: root.message !== ""
                x: 24
                width: parent.width - 48
                text: root.message
                font: R.regular_14
                color: R.grey3
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                lineHeight: 1.2
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Item {
                id: checkRow
                visible: root.hasCheckbox
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(parent.width - 48, rowContent.implicitWidth + 8)
                height: Math.max(28, rowContent.implicitHeight)

                Accessible.role: Accessible.CheckBox
                Accessible.name: root.checkboxContent
                Accessible.checkable: true
                Accessible.checked: root.checked
                Accessible.focusable: true
                activeFocusOnTab: true
                Keys.onSpacePressed: root.checked = !root.checked
                Accessible.onPressAction: root.checked = !root.checked
                Accessible.onToggleAction: root.checked = !root.checked

                Row {
                    id: rowContent
                    anchors.centerIn: parent
                    spacing: 8

                    CustomCheckbox {
                        anchors.verticalCenter: parent.verticalCenter
                        ticked: root.checked
                        Accessible.ignored: true
                    }

                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.min(implicitWidth, checkRow.width - 28)
                        text: root.checkboxContent
                        font: R.regular_14
                        color: R.grey3
                        elide: Text.ElideRight
                        Accessible.ignored: true
                    }
                }

                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: root.checked = !root.checked
                }
            }
        }

        Rectangle {
            id: divider
            y: body.height
            width: parent.width
            height: 0.5
            color: R.grey4
        }

        Row {
            y: body.height + 0.5
            width: parent.width

            CardButton {
                visible: !root.single
                height: root.buttonHeight
                width: (card.width - 0.5) / 2
                Accessible.name: cancelLabel.text
                onClicked: root.answered("cancel", root.hasCheckbox ? root.checked : true)

                Text {
                    id: cancelLabel
                    anchors.centerIn: parent
                    //% "Cancel"
                    text: root.cancel !== "" ? root.cancel : qsTrId("cancel")
                    font: R.medium_16
                    color: R.textColor
                    Accessible.ignored: true
                }
            }

            Rectangle {
                visible: !root.single
                width: 0.5
                height: root.buttonHeight
                color: R.grey4
            }

            CardButton {
                id: okButton
                height: root.buttonHeight
                width: root.single ? card.width : (card.width - 0.5) / 2
                Accessible.name: okLabel.text
                onClicked: root.answered("confirm", root.hasCheckbox ? root.checked : true)

                Text {
                    id: okLabel
                    anchors.centerIn: parent
                    //% "Confirm"
                    text: root.ok !== "" ? root.ok : qsTrId("confirm")
                    font: R.medium_16
                    color: root.confirmIsDanger ? R.red1 : R.brand1
                    Accessible.ignored: true
                }
            }
        }
    }
}
