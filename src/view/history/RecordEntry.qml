import QtQuick
import Tossly

// One row of the history: a record's title line (kind "header"), or one
// received file or text. Click: History.activate; right
// click outside edit mode: the bubble menu at the pointer; a link in a text
// opens in the browser (in edit mode it toggles the entry instead). A newly
// arrived entry shows the highlight, which fades after 400 ms in 300 ms.
Item {
    id: root

    // The history row: kind is "header", "file" or "text".
    required property string kind
    required property string fileId
    required property string title
    required property string linkedText
    required property string fileType
    required property string path
    required property string sizeText
    required property bool selected
    required property bool playAnim
    required property bool firstInGroup
    required property bool lastInGroup
    property bool editMode: false
    // The drag-selection area this entry reports to.
    property DragSelectArea dragArea: null

    readonly property real padding: 12
    readonly property bool isHeader: kind === "header"
    // 1 = highlight, 0 = the normal background.
    property real glow: 0

    readonly property color normalColor: hover.hovered ? "#404257" : R.grey6
    readonly property color highlightColor: "#3E5A2B"

    height: isHeader ? 44 : kind === "text" ? Math.max(48, textBody.implicitHeight + 2 * padding + 4) : 48 + 2 * padding

    Accessible.role: isHeader ? Accessible.StaticText : Accessible.ListItem
    Accessible.name: title
    //% "Selected"
    Accessible.description: selected ? qsTrId("a11y_selected") : kind === "file" ? sizeText : ""
    Accessible.selectable: editMode && !isHeader
    Accessible.selected: selected
    Accessible.focusable: !isHeader
    Accessible.onPressAction: if (!root.isHeader)
        History.activate(root.fileId)

    // The list moves the keyboard from entry to entry (Up, Down); the window's
    // focus ring shows on the entry that has it. Enter opens the file or
    // copies the text (in edit mode it selects, as Space does); the Menu key
    // or Shift+F10 opens the entry's bubble menu.
    property bool focusRing: !isHeader
    Keys.onReturnPressed: History.activate(root.fileId)
    Keys.onEnterPressed: History.activate(root.fileId)
    Keys.onSpacePressed: event => {
        event.accepted = History.editMode;
        if (History.editMode)
            History.activate(root.fileId);
    }
    Keys.onMenuPressed: root._openMenuHere()
    Keys.onPressed: event => {
        if (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier)) {
            root._openMenuHere();
            event.accepted = true;
        }
    }

    // The bubble menu as a right click in the entry's left part would open it.
    function _openMenuHere() {
        if (History.editMode || root.isHeader)
            return;
        const at = root.mapToItem(null, 24, Math.min(root.height / 2, 24));
        BubbleMenuManager.show(root._menuItems(), at.x, at.y);
    }

    function _menuItems() {
        const id = root.fileId;
        const items = [{
                //% "Copy"
                text: qsTrId("option_copy"),
                icon: "copy",
                action: () => History.copy(id)
            }];
        if (root.kind === "file")
            items.push({
                //% "Open in folder"
                text: qsTrId("option_open_folder"),
                icon: "folder",
                action: () => History.openInFolder(id)
            });
        items.push({
            //% "Multiselect"
            text: qsTrId("option_select_mult"),
            icon: "select",
            action: () => History.multiselect(id)
        });
        items.push({
            //% "Delete"
            text: qsTrId("option_delete"),
            icon: "delete",
            action: () => History.remove(id)
        });
        return items;
    }

    function _startHighlight() {
        if (isHeader || !playAnim || highlight.running)
            return;
        glow = 1;
        highlight.start();
    }

    onPlayAnimChanged: _startHighlight()
    Component.onCompleted: {
        _startHighlight();
        if (dragArea && !isHeader)
            dragArea.register(root);
    }
    Component.onDestruction: if (dragArea)
        dragArea.unregister(root)

    // The list reuses entries for other rows: one put aside is hidden (from
    // screen readers too), lets go of its picture and its highlight, and
    // leaves the drag selection; taken up again (its row's values already
    // set) it starts as a new one would.
    property bool pooled: false
    visible: !pooled
    ListView.onPooled: {
        pooled = true;
        highlight.stop();
        glow = 0;
        if (dragArea)
            dragArea.unregister(root);
    }
    ListView.onReused: {
        pooled = false;
        _startHighlight();
        if (dragArea && !isHeader)
            dragArea.register(root);
    }

    // The record's title line: its time, centred.
    Text {
        visible: root.isHeader
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 10
        text: root.isHeader ? root.title : ""
        font: R.regular_12
        color: R.grey3
        Accessible.ignored: true
    }

    SequentialAnimation {
        id: highlight
        PauseAnimation {
            duration: 400
        }
        NumberAnimation {
            target: root
            property: "glow"
            to: 0
            duration: 300
        }
        ScriptAction {
            script: History.animationComplete(root.fileId)
        }
    }

    RecordBlock {
        visible: !root.isHeader
        anchors.fill: parent
        roundTop: root.firstInGroup
        roundBottom: root.lastInGroup
        color: Qt.tint(root.normalColor, Qt.rgba(root.highlightColor.r, root.highlightColor.g, root.highlightColor.b, root.glow))
    }

    // The line between entries of one record.
    Rectangle {
        visible: !root.isHeader && !root.firstInGroup
        x: root.padding
        width: parent.width - 2 * root.padding
        height: 0.5
        color: R.grey5
    }

    Row {
        id: content
        visible: !root.isHeader
        x: root.padding
        y: root.padding
        width: parent.width - 2 * root.padding
        spacing: 12

        CustomCheckbox {
            id: check
            visible: root.editMode
            anchors.verticalCenter: root.kind === "file" ? parent.verticalCenter : undefined
            y: root.kind === "text" ? 2 : 0
            ticked: root.selected
            Accessible.name: root.title
        }

        FileThumbnail {
            visible: root.kind === "file"
            active: visible && !root.pooled
            size: 48
            fileType: root.fileType
            path: root.path
        }

        Column {
            visible: root.kind === "file"
            anchors.verticalCenter: parent.verticalCenter
            width: content.width - 48 - content.spacing - (check.visible ? check.width + content.spacing : 0)
            spacing: 4

            Text {
                width: parent.width
                // Only a file's name: a text's or a header's would be laid out unseen.
                text: root.kind === "file" ? root.title : ""
                font: R.medium_14
                color: R.textColor
                elide: Text.ElideMiddle
                maximumLineCount: 1
                Accessible.ignored: true
            }

            Text {
                width: parent.width
                text: root.sizeText
                font: R.regular_12
                color: R.grey3
                Accessible.ignored: true
            }
        }

        Text {
            id: textBody
            visible: root.kind === "text"
            width: content.width - (check.visible ? check.width + content.spacing : 0)
            y: 2
            text: root.kind === "text" ? root.linkedText : ""
            textFormat: Text.RichText
            wrapMode: Text.Wrap
            font: R.regular_14
            color: R.textColor
            // The entry takes every click; links are looked up by position.
            enabled: false
            Accessible.ignored: true
        }
    }

    function _linkAt(pos) {
        if (root.kind !== "text" || !textBody.visible)
            return "";
        const p = root.mapToItem(textBody, pos.x, pos.y);
        if (p.x < 0 || p.y < 0 || p.x > textBody.width || p.y > textBody.height)
            return "";
        return textBody.linkAt(p.x, p.y);
    }

    HoverHandler {
        id: hover
        enabled: !root.isHeader
        cursorShape: root._linkAt(hover.point.position) !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor
    }

    TapHandler {
        enabled: !root.isHeader
        acceptedButtons: Qt.LeftButton
        onTapped: eventPoint => {
            const link = root._linkAt(eventPoint.position);
            if (link !== "" && !History.editMode)
                History.openLink(link);
            else
                History.activate(root.fileId);
        }
    }

    TapHandler {
        enabled: !root.isHeader
        acceptedButtons: Qt.RightButton
        onTapped: eventPoint => {
            if (History.editMode)
                return;
            BubbleMenuManager.show(root._menuItems(), eventPoint.scenePosition.x, eventPoint.scenePosition.y);
        }
    }
}
