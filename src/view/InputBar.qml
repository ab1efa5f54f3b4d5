import QtQuick
import Tossly

// The send page's text bar: the one-line field, a clear button while it
// holds text, and the pick button. Ctrl+V in the field sends copied files
// or a picture to the page's device and appends a copied text at the end.
Rectangle {
    id: root

    property alias text: field.text
    readonly property alias field: field

    // Enter with a text in the field.
    signal submitted(string text)
    signal pickRequested

    width: 400
    height: 48
    radius: 28
    color: R.grey7

    // The bar's empty parts take their clicks, so the page never closes
    // from here; they give the field the focus.
    MouseArea {
        anchors.fill: parent
        onClicked: field.forceActiveFocus()
    }

    TextInput {
        id: field
        anchors.left: parent.left
        anchors.leftMargin: 24
        anchors.right: clearButton.visible ? clearButton.left : pickButton.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        font: R.regular_16
        color: R.textColor
        selectionColor: R.grey5
        selectedTextColor: R.textColor
        selectByMouse: true
        clip: true
        // The focus ring goes round the whole bar.
        property Item focusRingItem: root

        Accessible.role: Accessible.EditableText
        //% "Input content"
        Accessible.name: qsTrId("input_hint")

        cursorDelegate: Rectangle {
            width: 2
            color: R.accent
            visible: field.cursorVisible
        }

        Keys.onPressed: event => {
            if (!event.matches(StandardKey.Paste))
                return;
            event.accepted = true;
            Paste.pasteOnPage();
        }
        onAccepted: {
            if (field.text !== "")
                root.submitted(field.text);
        }

        Text {
            anchors.fill: parent
            verticalAlignment: Text.AlignVCenter
            visible: field.text === "" && !field.preeditText
            //% "Input content"
            text: qsTrId("input_hint")
            font: R.regular_16
            color: R.grey3
            elide: Text.ElideRight
            Accessible.ignored: true
        }
    }

    // The copied text arrives when the clipboard answers (at once on most
    // desktops); it goes at the end of the field while the field has the keyboard.
    Connections {
        target: Paste
        function onTextForPage(text) {
            if (field.activeFocus)
                field.insert(field.length, text);
        }
    }

    CustomIconButton {
        id: clearButton
        anchors.right: pickButton.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        visible: field.text !== ""
        iconName: "clear_input.svg"
        iconSize: 16
        radius: 8
        //% "Clear"
        Accessible.name: qsTrId("a11y_clear_input")
        onClicked: {
            field.clear();
            field.forceActiveFocus();
        }
    }

    CustomIconButton {
        id: pickButton
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        iconName: "select_files.svg"
        iconSize: 20
        margin: 6
        radius: 8
        color: "transparent"
        hoverColor: R.grey5
        //% "Select files"
        Accessible.name: qsTrId("a11y_select_files")
        onClicked: root.pickRequested()
    }
}
