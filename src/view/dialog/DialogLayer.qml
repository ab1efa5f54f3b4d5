import QtQuick
import QtQuick.Window
import Qt5Compat.GraphicalEffects
import Tossly

// Shows the dialogs the program asks for, one at a time, above the pages:
// a black barrier at 38 % that closes the dialog when clicked, the page
// behind blurred, and the dialog rising 8 px while it fades in. Opening
// and closing take 200 ms.
Item {
    id: root

    // What lies behind the dialogs and is blurred while one shows.
    property Item behind: null
    // The transition: 0 = no dialog, 1 = dialog fully shown.
    property real t: 0
    readonly property bool showing: _current !== null

    property Item _current: null
    // Where the keyboard was before the dialog took it.
    property Item _previousFocus: null
    property var _request: null
    property bool _closing: false
    property var _queue: []

    // In sight while a dialog is being made too, so its controls have a
    // place on the screen from the start (the accessibility bridge asks).
    visible: t > 0 || showing || _making
    property bool _making: false

    function _next() {
        if (_current || _queue.length === 0)
            return;
        // Taken before the dialog shows: from then on what is behind lets go
        // of the keyboard.
        if (!_previousFocus)
            _previousFocus = root.Window.activeFocusItem;
        const request = _queue.shift();
        let dialog = null;
        _making = true;
        if (request.kind === "alert") {
            dialog = alertComponent.createObject(holder, {
                title: request.title,
                ok: request.ok,
                cancel: request.cancel,
                checkboxContent: request.checkboxContent,
                confirmIsDanger: request.confirmIsDanger
            });
        } else if (request.kind === "notice") {
            dialog = alertComponent.createObject(holder, {
                title: request.title,
                message: request.message,
                //% "Got it"
                ok: qsTrId("got_it"),
                single: true
            });
        } else if (request.kind === "receiveSetting") {
            dialog = receiveSettingComponent.createObject(holder);
        } else {
            dialog = howSendComponent.createObject(holder);
        }
        _making = false;
        if (!dialog) {
            if (request.kind === "alert")
                Dialogs.answer(request.id, "outside", !request.checkboxContent);
            _next();
            return;
        }
        _request = request;
        _current = dialog;
        // The platform's back action (Escape) closes the dialog, not what is behind it.
        root.forceActiveFocus();
        // A notice's one button takes the keyboard: Enter or Space closes it.
        // Any other dialog's first control does.
        if (request.kind === "notice")
            dialog.focusConfirm();
        else
            KeyboardFocus.focusFirst(dialog);
        snapshot.scheduleUpdate();
        transition.stop();
        transition.to = 1;
        transition.start();
    }

    // result: "confirm", "cancel" or "outside".
    function close(result, checked) {
        if (!_current || _closing)
            return;
        _closing = true;
        if (_request.kind === "alert")
            Dialogs.answer(_request.id, result, checked);
        transition.stop();
        transition.to = 0;
        transition.start();
    }

    function _closed() {
        if (_current)
            _current.destroy();
        _current = null;
        _request = null;
        _closing = false;
        _next();
        if (!_current && _previousFocus) {
            _previousFocus.forceActiveFocus();
            _previousFocus = null;
        }
    }

    // Back from under the question about an offer, which held the keyboard:
    // the dialog takes it again, on its first control.
    onEnabledChanged: if (enabled && _current)
        KeyboardFocus.focusFirst(_current)

    Keys.onEscapePressed: close("outside", true)
    Keys.onBackPressed: close("outside", true)
    // Tab goes round the dialog's controls and never leaves it.
    Keys.onTabPressed: if (_current)
        KeyboardFocus.moveWithin(_current, true)
    Keys.onBacktabPressed: if (_current)
        KeyboardFocus.moveWithin(_current, false)

    Connections {
        target: Dialogs
        function onAlertRequested(id, title, ok, cancel, checkboxContent, confirmIsDanger) {
            root._queue.push({
                kind: "alert",
                id: id,
                title: title,
                ok: ok,
                cancel: cancel,
                checkboxContent: checkboxContent,
                confirmIsDanger: confirmIsDanger
            });
            root._next();
        }
        function onNoticeRequested(title, message) {
            root._queue.push({
                kind: "notice",
                title: title,
                message: message
            });
            root._next();
        }
        function onHowSendRequested() {
            root._queue.push({
                kind: "howSend"
            });
            root._next();
        }
        function onReceiveSettingRequested() {
            root._queue.push({
                kind: "receiveSetting"
            });
            root._next();
        }
    }

    NumberAnimation {
        id: transition
        target: root
        property: "t"
        duration: 200
        onFinished: if (root.t === 0)
            root._closed()
    }

    // What is behind follows the page while the dialog comes and goes, and
    // stands still while it is fully shown: the blur then costs nothing
    // while the page keeps animating underneath.
    ShaderEffectSource {
        id: snapshot
        sourceItem: root.behind
        live: root.t < 1
        visible: false
        width: root.width
        height: root.height
    }

    FastBlur {
        anchors.fill: parent
        visible: root.behind !== null && root.t > 0
        source: snapshot
        // Sigma 20 at full: about 2.5 sigma of radius, within the effect's 64.
        radius: Math.min(64, 50 * root.t)
    }

    Rectangle {
        anchors.fill: parent
        color: "black"
        opacity: 0.38 * root.t
    }

    // The barrier: takes every click while a dialog shows.
    MouseArea {
        // A click here dismisses what lies above; screen readers hear it as such.
        Accessible.role: Accessible.Pane
        Accessible.name: qsTrId("a11y_close")
        anchors.fill: parent
        enabled: root.showing
        acceptedButtons: Qt.AllButtons
        onClicked: mouse => {
            if (mouse.button === Qt.LeftButton)
                root.close("outside", true);
        }
        onWheel: wheel => wheel.accepted = true
    }

    Item {
        id: holder
        anchors.fill: parent
        opacity: root.t
    }

    Component {
        id: alertComponent
        CustomAlertDialog {
            anchors.centerIn: parent
            anchors.verticalCenterOffset: -8 * root.t
            onAnswered: (result, checked) => root.close(result, checked)
        }
    }

    Component {
        id: howSendComponent
        HowSendDialog {
            anchors.centerIn: parent
            anchors.verticalCenterOffset: -8 * root.t
            onCloseRequested: root.close("outside", true)
        }
    }

    Component {
        id: receiveSettingComponent
        ReceiveSettingPanel {
            anchors.centerIn: parent
            anchors.verticalCenterOffset: -8 * root.t
            onCloseRequested: root.close("outside", true)
        }
    }
}
