import QtQuick
import QtQuick.Controls
import Tossly

// The history as a sheet that slides up over the home screen: a panel 560
// wide, 56 below the top, with its title bar (normal or edit mode), a thin
// divider and the list of records, newest first; the action bar of edit
// mode floats over its bottom. On opening the keyboard goes into the list;
// Escape ends edit mode, then closes it, and "Records" has the keyboard again.
FocusScope {
    id: root

    readonly property real panelWidth: 560
    readonly property real panelTop: 56
    readonly property real titleHeight: 56
    // 0 = closed (below the window), 1 = open.
    property real shown: 0
    readonly property bool opened: _wanted

    property bool _wanted: false
    // Gets the keyboard when the sheet closes if the one that opened it cannot.
    property Item returnFocusTo: null
    // Who had the keyboard when the sheet opened ("Records"): it gets it back.
    property Item _opener: null
    // The list takes the keyboard once its rows are there.
    property bool _focusListPending: false

    visible: shown > 0
    enabled: _wanted
    onVisibleChanged: _focusList()

    function open() {
        if (_wanted)
            return;
        _opener = Window.activeFocusItem;
        _wanted = true;
        History.setOpen(true);
        slide.stop();
        slide.to = 1;
        slide.start();
        root.forceActiveFocus();
        _focusListPending = true;
        _focusList();
    }

    function close() {
        if (!_wanted)
            return;
        _wanted = false;
        _focusListPending = false;
        BubbleMenuManager.hide();
        slide.stop();
        slide.to = 0;
        slide.start();
        History.setOpen(false);
        const back = _opener;
        _opener = null;
        if (back && back.visible && back.enabled)
            back.forceActiveFocus();
        else if (returnFocusTo)
            returnFocusTo.forceActiveFocus();
    }

    // Into the list at its first entry; with no entry, onto the close button.
    function _focusList() {
        if (!_focusListPending || !_wanted || !visible)
            return;
        if (History.loaded && History.empty) {
            _focusListPending = false;
            closeButton.forceActiveFocus();
            return;
        }
        if (list.count === 0)
            return;
        _focusListPending = false;
        list.focusEntry(list.nextEntry(-1, 1));
    }

    // Escape closes the bubble menu first (it has the keyboard), then edit
    // mode, then the sheet.
    Keys.onEscapePressed: {
        if (History.editMode)
            History.finish();
        else
            close();
    }
    Keys.onBackPressed: close()
    Keys.onPressed: event => {
        if (!History.editMode)
            return;
        if (event.matches(StandardKey.SelectAll)) {
            if (!History.allSelected)
                History.toggleSelectAll();
            event.accepted = true;
        } else if (event.key === Qt.Key_Delete) {
            if (History.canDelete)
                History.deleteSelection();
            event.accepted = true;
        }
    }

    Connections {
        target: History
        function onShowRequested() {
            if (!History.isOpen)
                root.open();
        }
    }

    NumberAnimation {
        id: slide
        target: root
        property: "shown"
        duration: 300
        easing.type: Easing.OutCubic
    }

    // Behind the sheet: dims the home screen and keeps its clicks away.
    Rectangle {
        anchors.fill: parent
        color: "black"
        opacity: 0.38 * root.shown
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            onWheel: wheel => wheel.accepted = true
        }
    }

    // The band above the panel still moves the window.
    MoveWindow {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: root.panelTop
        Accessible.ignored: true
    }

    Item {
        id: panel
        readonly property real openY: root.panelTop
        width: root.panelWidth
        height: root.height - root.panelTop
        anchors.horizontalCenter: parent.horizontalCenter
        y: root.height - (root.height - openY) * root.shown
        clip: true

        //% "Records"
        Accessible.role: Accessible.Dialog
        Accessible.name: qsTrId("receive_record")

        RecordBlock {
            anchors.fill: parent
            color: R.grey7
            radius: 16
            roundBottom: false
        }

        // Clicks on empty parts of the panel stay on it.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
        }

        // Title bar.
        Item {
            id: titleBar
            width: parent.width
            height: root.titleHeight

            // Normal mode: "Records", the receiving indicator, close.
            Text {
                visible: !History.editMode
                anchors.left: parent.left
                anchors.leftMargin: 20
                anchors.verticalCenter: parent.verticalCenter
                text: qsTrId("receive_record")
                font: R.semibold_16
                color: R.textColor
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }

            Item {
                visible: !History.editMode
                anchors.fill: parent

                ReceivingIndicator {
                    anchors.centerIn: parent
                }
            }

            CustomIconButton {
                id: closeButton
                visible: !History.editMode
                anchors.right: parent.right
                anchors.rightMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                iconName: "close.svg"
                iconSize: 20
                margin: 6
                radius: width / 2
                color: "transparent"
                hoverColor: R.grey6
                //% "Close records"
                Accessible.name: qsTrId("a11y_close_records")
                onClicked: root.close()
            }

            // Edit mode: select all / unselect all, the count, Finish.
            CustomButton {
                id: selectAllButton
                visible: History.editMode
                anchors.left: parent.left
                anchors.leftMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                width: selectAllLabel.implicitWidth + 16
                height: 32
                radius: 8
                color: "transparent"
                hoverColor: R.grey6
                Accessible.name: selectAllLabel.text
                onClicked: History.toggleSelectAll()

                Text {
                    id: selectAllLabel
                    anchors.centerIn: parent
                    text: History.allSelected ?
                        //% "Unselect All"
                        qsTrId("select_all_cancel") :
                        //% "Select all"
                        qsTrId("select_all")
                    font: R.medium_14
                    color: R.textColor
                    Accessible.ignored: true
                }
            }

            Text {
                visible: History.editMode
                anchors.centerIn: parent
                //% "%1 selected"
                text: qsTrId("selected_count_arg").arg(History.selectedCount)
                font: R.medium_16
                color: R.textColor
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            CustomButton {
                visible: History.editMode
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                width: finishLabel.implicitWidth + 16
                height: 32
                radius: 8
                color: "transparent"
                hoverColor: R.grey6
                Accessible.name: finishLabel.text
                onClicked: History.finish()

                Text {
                    id: finishLabel
                    anchors.centerIn: parent
                    //% "Finish"
                    text: qsTrId("finish")
                    font: R.medium_14
                    color: R.brand1
                    Accessible.ignored: true
                }
            }
        }

        Rectangle {
            id: divider
            anchors.top: titleBar.bottom
            width: parent.width
            height: 0.5
            color: R.grey5
        }

        // The empty state.
        Column {
            visible: History.loaded && History.empty
            anchors.centerIn: listArea
            spacing: 12

            Image {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 64
                height: 64
                sourceSize.width: 128
                sourceSize.height: 128
                source: R.img("img_none.svg")
            }

            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                //% "No Record Found"
                text: qsTrId("no_record")
                font: R.regular_14
                color: R.grey3
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        DragSelectArea {
            id: listArea
            anchors.top: divider.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            flickable: list
            visible: !History.empty
            onSelectionEnded: ids => History.selectDragged(ids)

            ListView {
                id: list
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                // Rows exist only while the sheet shows: a closed sheet costs nothing,
                // and every opening starts at the top with fresh highlights.
                model: root.visible ? History : null
                // The wheel scrolls (through the area); a mouse drag selects.
                interactive: false
                clip: true
                // Entries are reused as rows scroll by: a long history costs what one screen does.
                reuseItems: true
                cacheBuffer: 400
                boundsBehavior: Flickable.StopAtBounds
                footer: Item {
                    width: list.width
                    // Room for the action bar over the last entries.
                    height: 120
                }

                delegate: RecordEntry {
                    width: ListView.view.width
                    editMode: History.editMode
                    dragArea: listArea
                }

                // Up and Down go from entry to entry, over the records' title
                // lines, and keep the entry with the keyboard in sight.
                activeFocusOnTab: true
                keyNavigationEnabled: false
                highlightFollowsCurrentItem: false
                Keys.onUpPressed: focusEntry(nextEntry(currentIndex, -1))
                Keys.onDownPressed: focusEntry(nextEntry(currentIndex, 1))
                onCountChanged: root._focusList()
                onActiveFocusChanged: if (activeFocus && currentItem && currentItem.isHeader)
                    focusEntry(nextEntry(currentIndex, 1))

                // The next row from `from` in direction `step` that is an entry; -1 for none.
                function nextEntry(from, step) {
                    for (let i = from + step; i >= 0 && i < count; i += step) {
                        const row = itemAtIndex(i);
                        if (!row) {
                            // Not made yet: made once it is scrolled to.
                            positionViewAtIndex(i, ListView.Contain);
                        }
                        const made = itemAtIndex(i);
                        if (made && !made.isHeader)
                            return i;
                    }
                    return -1;
                }

                function focusEntry(index) {
                    if (index < 0)
                        return;
                    currentIndex = index;
                    positionViewAtIndex(index, ListView.Contain);
                    if (currentItem)
                        currentItem.forceActiveFocus(Qt.TabFocusReason);
                }

                ScrollIndicator.vertical: ScrollIndicator {}
            }
        }

        RecordSelectMenu {
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 48 + R.contextBottom
            editMode: History.editMode
            canCopy: History.canCopy
            canDelete: History.canDelete
            onCopyClicked: History.copySelection()
            onDeleteClicked: History.deleteSelection()
            onCloseClicked: History.finish()
        }
    }
}
