import QtQuick
import Tossly

// The floating action bar of edit mode: copy, delete, close. Fully shown in
// edit mode, faded out (300 ms) otherwise; a disabled button is grey and
// ignores clicks.
Rectangle {
    id: root

    property bool editMode: false
    property bool canCopy: false
    property bool canDelete: false

    signal copyClicked
    signal deleteClicked
    signal closeClicked

    width: row.implicitWidth + 16
    height: row.implicitHeight + 16
    radius: height / 2
    color: R.grey5
    border.width: 0.5
    border.color: R.grey4
    opacity: editMode ? 1 : 0
    visible: opacity > 0
    enabled: editMode

    Behavior on opacity {
        NumberAnimation {
            duration: 300
        }
    }

    // Keeps clicks between the buttons from reaching the list below.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
    }

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 8

        CustomIconButton {
            iconName: "select_menu_copy.svg"
            iconSize: 24
            margin: 8
            radius: width / 2
            color: "transparent"
            hoverColor: R.grey4
            disabled: !root.canCopy
            iconTint: disabled ? R.grey4 : "transparent"
            //% "Copy"
            Accessible.name: qsTrId("option_copy")
            onClicked: root.copyClicked()
        }

        CustomIconButton {
            iconName: "select_menu_delete.svg"
            iconSize: 24
            margin: 8
            radius: width / 2
            color: "transparent"
            hoverColor: R.grey4
            disabled: !root.canDelete
            iconTint: disabled ? R.grey4 : "transparent"
            //% "Delete"
            Accessible.name: qsTrId("option_delete")
            onClicked: root.deleteClicked()
        }

        CustomIconButton {
            iconName: "select_menu_close.svg"
            iconSize: 24
            margin: 8
            radius: width / 2
            color: "transparent"
            hoverColor: R.grey4
            //% "Close"
            Accessible.name: qsTrId("a11y_close")
            onClicked: root.closeClicked()
        }
    }
}
