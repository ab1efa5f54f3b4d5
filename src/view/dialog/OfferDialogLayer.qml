import QtQuick
import QtQuick.Window
import Qt5Compat.GraphicalEffects
import Tossly

// Asks about the offer "Ask me first" holds, above every other dialog and
// sheet: the page behind blurred, a black barrier at 38 %, the dialog rising
// 8 px while it fades in over 200 ms. The barrier takes clicks without
// answering: only the buttons and the keys do. The dialog closes when no
// offer waits any more (answered, timed out, withdrawn by the sender); the
// next offer gets a fresh dialog. The dialog takes the keyboard as it opens
// and gives it back to where it was when it closes.
Item {
    id: root

    // What lies behind the dialog and is blurred while it shows.
    property Item behind: null
    // The transition: 0 = no dialog, 1 = dialog fully shown.
    property real t: 0
    readonly property bool showing: _dialog !== null

    property Item _dialog: null
    property string _serial: ""
    property bool _answered: false
    // Where the keyboard was before the dialog took it.
    property Item _previousFocus: null

    // In sight while the dialog is being made too, so its controls have a
    // place on the screen from the start (the accessibility bridge asks).
    visible: t > 0 || showing || _making
    property bool _making: false

    function _follow() {
        if (_dialog && Offer.pending && Offer.serial === _serial)
            return;
        if (Offer.pending) {
            // Another offer: its own dialog at once, in place of the last one.
            _drop();
            _open();
        } else if (_dialog) {
            transition.stop();
            transition.to = 0;
            transition.start();
        }
    }

    function _open() {
        _serial = Offer.serial;
        _answered = false;
        // Taken before the dialog shows: from then on what is behind lets go
        // of the keyboard.
        if (!_previousFocus)
            _previousFocus = root.Window.activeFocusItem;
        _making = true;
        _dialog = dialogComponent.createObject(holder, {
            title: Offer.title,
            files: Offer.files,
            moreFiles: Offer.moreFiles,
            hasText: Offer.hasText,
            text: Offer.text,
            verified: Offer.verified,
            canRemember: Offer.canRemember
        });
        _making = false;
        if (!_dialog) {
            // Unanswered, the offer is declined when its time is up.
            console.warn("The offer dialog could not be made");
            _previousFocus = null;
            return;
        }
        _dialog.forceActiveFocus();
        snapshot.scheduleUpdate();
        transition.stop();
        transition.to = 1;
        transition.start();
    }

    function _drop() {
        if (!_dialog)
            return;
        _dialog.visible = false;
        _dialog.destroy();
        _dialog = null;
        _serial = "";
    }

    function _closed() {
        if (Offer.pending)
            return;
        _drop();
        const back = _previousFocus;
        _previousFocus = null;
        if (back && back.visible && back.enabled)
            back.forceActiveFocus();
    }

    function _answer(accept, always) {
        // One answer per offer: a second click while it goes has nothing to answer.
        if (_answered || !_dialog)
            return;
        _answered = true;
        if (accept)
            Offer.accept(_serial, always);
        else
            Offer.decline(_serial);
    }

    Component.onCompleted: _follow()

    Connections {
        target: Offer
        function onChanged() {
            root._follow();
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
        radius: Math.min(64, 50 * root.t)
    }

    Rectangle {
        anchors.fill: parent
        color: "black"
        opacity: 0.38 * root.t
    }

    // Takes every click and wheel turn while the dialog shows, so nothing
    // behind it reacts; a click here is no answer. Not a control: screen
    // readers and the keyboard go to the dialog, which takes the focus.
    MouseArea {
        anchors.fill: parent
        enabled: root.showing
        Accessible.ignored: true
        acceptedButtons: Qt.AllButtons
        onWheel: wheel => wheel.accepted = true
    }

    Item {
        id: holder
        anchors.fill: parent
        opacity: root.t
    }

    Component {
        id: dialogComponent
        OfferDialog {
            anchors.centerIn: parent
            anchors.verticalCenterOffset: -8 * root.t
            onDeclined: root._answer(false, false)
            onAccepted: always => root._answer(true, always)
        }
    }
}
