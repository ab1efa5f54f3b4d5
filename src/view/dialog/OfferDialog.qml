import QtQuick
import Qt5Compat.GraphicalEffects
import Tossly

// The question "Ask me first" puts: who wants to send what, a warning when
// the sender could not be verified, "Always accept from this device", and
// Decline / Accept. Escape declines, Enter accepts (on a button, that
// button's answer). It takes the keyboard as it opens, and Tab goes round its
// controls. It shows the offer it was made with and never changes: the next
// offer gets a dialog of its own.
FocusScope {
    id: root

    property string title
    // [{name, size}], at most five.
    property var files: []
    property string moreFiles
    property bool hasText: false
    property string text
    property bool verified: true
    property bool canRemember: false
    // "Always accept from this device"; never ticked at first.
    property bool always: false

    readonly property real buttonHeight: 56
    readonly property real sideMargin: 24
    // The text box shows this many lines before it scrolls.
    readonly property int textLines: 4

    signal declined
    signal accepted(bool always)

    function toggleAlways() {
        if (root.canRemember)
            root.always = !root.always;
    }

    implicitWidth: 380
    implicitHeight: card.height
    width: implicitWidth
    height: implicitHeight

    Accessible.role: Accessible.Dialog
    Accessible.name: root.title
    // Holds the keyboard as it opens: a screen reader announces the question.
    Accessible.focusable: true

    Keys.onEscapePressed: root.declined()
    Keys.onBackPressed: root.declined()
    Keys.onReturnPressed: root.accepted(root.always)
    Keys.onEnterPressed: root.accepted(root.always)
    // With the dialog itself focused, Tab goes to its first control.
    Keys.onTabPressed: KeyboardFocus.moveWithin(root, true)
    Keys.onBacktabPressed: KeyboardFocus.moveWithin(root, false)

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
            topPadding: 28
            bottomPadding: 24
            spacing: 14

            // Every text here comes from the sender: shown as plain text,
            // never as markup.
            Text {
                x: root.sideMargin
                width: parent.width - 2 * root.sideMargin
                text: root.title
                textFormat: Text.PlainText
                font: R.medium_16
                color: R.textColor
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                maximumLineCount: 4
                elide: Text.ElideRight
                lineHeight: 1.15
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Row {
                id: warning
                visible: !root.verified
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 8

                Image {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 16
                    height: 16
                    sourceSize.width: 32
                    sourceSize.height: 32
                    source: R.img("toast_warning.svg")
                }

                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, body.width - 2 * root.sideMargin - 24)
                    //% "This device could not be verified"
                    text: qsTrId("offer_unverified")
                    font: R.regular_14
                    color: R.red1
                    elide: Text.ElideRight
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }

            // The files, one line each: the name, elided in the middle so its
            // ending shows, and the size on the right.
            Rectangle {
                visible: root.files.length > 0
                x: root.sideMargin
                width: parent.width - 2 * root.sideMargin
                height: fileList.implicitHeight
                radius: 8
                color: R.grey7

                Column {
                    id: fileList
                    x: 12
                    width: parent.width - 24
                    topPadding: 8
                    bottomPadding: 8
                    spacing: 4

                    Repeater {
                        model: root.files

                        Item {
                            required property var modelData
                            width: fileList.width
                            height: 20

                            Text {
                                anchors.left: parent.left
                                anchors.right: fileSize.left
                                anchors.rightMargin: 12
                                anchors.verticalCenter: parent.verticalCenter
                                text: modelData.name
                                textFormat: Text.PlainText
                                font: R.regular_14
                                color: R.textColor
                                elide: Text.ElideMiddle
                                maximumLineCount: 1
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                Accessible.description: modelData.size
                            }

                            Text {
                                id: fileSize
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                text: modelData.size
                                font: R.regular_14
                                color: R.grey3
                                Accessible.ignored: true
                            }
                        }
                    }

                    Text {
                        visible: root.moreFiles !== ""
                        width: fileList.width
                        height: 20
                        verticalAlignment: Text.AlignVCenter
                        text: root.moreFiles
                        font: R.regular_14
                        color: R.grey3
                        elide: Text.ElideRight
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }

            // The text, scrolling within a bounded box; the keyboard scrolls it
            // with the arrows once it has the focus.
            Rectangle {
                id: textBox
                visible: root.hasText
                x: root.sideMargin
                width: parent.width - 2 * root.sideMargin
                // Whole lines: the text's own line height, not the font's.
                readonly property real lineHeight: offeredText.lineCount > 0 ? offeredText.implicitHeight / offeredText.lineCount : 0
                height: Math.min(root.textLines * lineHeight, offeredText.implicitHeight) + 16
                radius: 8
                color: R.grey7

                Flickable {
                    id: textFlick

                    readonly property bool overflows: contentHeight > height

                    x: 12
                    y: 8
                    width: parent.width - 24
                    height: parent.height - 16
                    contentWidth: width
                    contentHeight: offeredText.implicitHeight
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    activeFocusOnTab: overflows
                    // The window's focus ring goes round the whole box.
                    readonly property Item focusRingItem: textBox
                    Keys.onUpPressed: contentY = Math.max(0, contentY - 20)
                    Keys.onDownPressed: contentY = Math.min(contentHeight - height, contentY + 20)

                    Text {
                        id: offeredText
                        width: textFlick.width
                        text: root.text
                        textFormat: Text.PlainText
                        font: R.regular_14
                        color: R.textColor
                        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }

                // Where the view stands in a text longer than the box.
                Rectangle {
                    visible: textFlick.overflows
                    anchors.right: parent.right
                    anchors.rightMargin: 3
                    y: textFlick.y + textFlick.visibleArea.yPosition * textFlick.height
                    width: 3
                    height: textFlick.visibleArea.heightRatio * textFlick.height
                    radius: 1.5
                    color: R.grey4
                }
            }

            Item {
                id: alwaysRow

                // The box, 8 px, the label, 8 px at either end; the label is
                // elided when the card is too narrow for it.
                readonly property real labelWidth: Math.min(alwaysLabel.implicitWidth,
                                                            body.width - 2 * root.sideMargin - 44)

                anchors.horizontalCenter: parent.horizontalCenter
                width: labelWidth + 44
                height: 32
                enabled: root.canRemember
                activeFocusOnTab: true
                readonly property real focusRingInset: 0

                Accessible.role: Accessible.CheckBox
                //% "Always accept from this device"
                Accessible.name: qsTrId("offer_always_accept")
                Accessible.checkable: true
                Accessible.checked: root.always
                Accessible.focusable: true
                Accessible.onPressAction: root.toggleAlways()
                Accessible.onToggleAction: root.toggleAlways()

                Keys.onSpacePressed: root.toggleAlways()

                Row {
                    anchors.centerIn: parent
                    spacing: 8

                    CustomCheckbox {
                        anchors.verticalCenter: parent.verticalCenter
                        ticked: root.always
                        checkEnabled: root.canRemember
                        Accessible.ignored: true
                    }

                    Text {
                        id: alwaysLabel
                        anchors.verticalCenter: parent.verticalCenter
                        width: alwaysRow.labelWidth
                        text: qsTrId("offer_always_accept")
                        font: R.regular_14
                        color: root.canRemember ? R.grey2 : R.grey4
                        elide: Text.ElideRight
                        Accessible.ignored: true
                    }
                }

                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: root.toggleAlways()
                }
            }
        }

        Rectangle {
            y: body.height
            width: parent.width
            height: 0.5
            color: R.grey4
        }

        Row {
            y: body.height + 0.5
            width: parent.width

            CardButton {
                id: declineButton
                width: (card.width - 0.5) / 2
                height: root.buttonHeight
                Accessible.name: declineLabel.text
                onClicked: root.declined()

                Text {
                    id: declineLabel
                    anchors.centerIn: parent
                    //% "Decline"
                    text: qsTrId("offer_decline")
                    font: R.medium_16
                    color: R.textColor
                    Accessible.ignored: true
                }
            }

            Rectangle {
                width: 0.5
                height: root.buttonHeight
                color: R.grey4
            }

            CardButton {
                id: acceptButton
                width: (card.width - 0.5) / 2
                height: root.buttonHeight
                Accessible.name: acceptLabel.text
                onClicked: root.accepted(root.always)

                Text {
                    id: acceptLabel
                    anchors.centerIn: parent
                    //% "Accept"
                    text: qsTrId("offer_accept")
                    font: R.medium_16
                    color: R.brand1
                    Accessible.ignored: true
                }
            }
        }
    }
}
