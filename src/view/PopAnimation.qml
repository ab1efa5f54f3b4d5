import QtQuick

// Shows its content fully opaque; pop() fades it out in 100 ms and then
// emits `hidden`.
Item {
    id: root

    default property alias content: contentHolder.data

    signal hidden

    function pop() {
        fade.restart();
    }

    Item {
        id: contentHolder
        anchors.fill: parent
    }

    NumberAnimation {
        id: fade
        target: root
        property: "opacity"
        from: 1
        to: 0
        duration: 100
        onFinished: root.hidden()
    }
}
