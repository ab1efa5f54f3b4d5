import QtQuick
import Tossly

// Text-only rows 36 high, at least 120 wide, on a rounded card. A click on
// a row runs its action at once and fades the menu out (then `hidden`).
PopAnimation {
    id: root

    property var items: []
    // Set once an item is chosen: the menu only fades out from then on.
    property bool closing: false

    signal itemChosen

    readonly property real rowHeight: 36
    readonly property real minWidth: 120

    // Wide enough for the longest text with 16 px on either side.
    width: Math.max(minWidth, _widest(items) + 32 + 8)
    height: rowHeight * items.length + 8

    Accessible.role: Accessible.PopupMenu

    function _widest(list) {
        let widest = 0;
        for (let i = 0; i < list.length; ++i)
            widest = Math.max(widest, Math.ceil(metrics.advanceWidth(list[i].text)));
        return widest;
    }

    FontMetrics {
        id: metrics
        font: R.regular_14
    }

    Rectangle {
        anchors.fill: parent
        radius: 10
        color: R.grey5
        border.width: 0.5
        border.color: R.grey4
    }

    Column {
        id: column
        x: 4
        y: 4
        width: root.width - 8

        Repeater {
            model: root.items

            CustomButton {
                id: row
                required property var modelData
                width: column.width
                height: root.rowHeight
                radius: 6
                color: "transparent"
                hoverColor: R.grey4
                disabled: root.closing
                Accessible.role: Accessible.MenuItem
                Accessible.name: modelData.text
                onClicked: {
                    root.closing = true;
                    root.itemChosen();
                    root.pop();
                    if (modelData.action)
                        modelData.action();
                }

                Text {
                    id: label
                    anchors.verticalCenter: parent.verticalCenter
                    x: 16
                    text: row.modelData.text
                    font: R.regular_14
                    color: R.textColor
                    Accessible.ignored: true
                }
            }
        }
    }
}
