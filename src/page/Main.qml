import QtQuick
import Tossly

// The program's one window: frameless, the frame with its drag strip, the
// home screen with the history sheet over it, the bubble menus, the dialogs,
// the question about an incoming offer, and the toasts above everything.
Window {
    id: window

    width: 1000
    height: 700
    minimumWidth: 1000
    minimumHeight: 700
    // C++ shows the window once it is prepared.
    visible: false
    flags: Qt.Window | Qt.FramelessWindowHint
    color: "transparent"
    //% "Tossly"
    title: qsTrId("app_name")

    WindowFrame {
        id: frame
        anchors.fill: parent
        // While a menu or a dialog is open the keyboard stays in it: Tab
        // finds nothing behind.
        enabled: !dialogs.showing && !offers.showing && !moreMenu.shown && !BubbleMenuManager.open

        HomePage {
            id: home
            anchors.fill: parent
            // Covered by the send page or the history: Tab skips it.
            enabled: !sendPage.active && !records.opened
        }

        // The send page over the home screen, made anew for every opening.
        Loader {
            id: sendPage
            // Who had the keyboard when the page opened (its tile, when
            // opened from the keyboard): it gets the keyboard back.
            property Item opener: null
            anchors.fill: parent
            active: false

            function giveFocusBack() {
                const back = opener;
                opener = null;
                if (back && back.visible && back.enabled)
                    back.forceActiveFocus();
                else
                    home.forceActiveFocus();
            }

            sourceComponent: SendPage {
                backdrop: home
                onClosed: {
                    sendPage.active = false;
                    // Once every handler has run: the home tile shows again
                    // when the flight is over.
                    Qt.callLater(sendPage.giveFocusBack);
                }
            }
        }

        Connections {
            target: Home
            function onSendPageRequested(token) {
                const opener = window.activeFocusItem;
                if (!sendPage.active && SendActions.openFor(token)) {
                    sendPage.opener = opener;
                    sendPage.active = true;
                }
            }
        }

        ReceiveRecordPage {
            id: records
            anchors.fill: parent
            returnFocusTo: home
        }
    }

    BubbleMenuHost {
        anchors.fill: parent
        z: 800
        enabled: !dialogs.showing && !offers.showing
    }

    DialogLayer {
        id: dialogs
        anchors.fill: parent
        z: 900
        behind: frame
        enabled: !offers.showing
    }

    // Above every other dialog: the sender waits for this answer. While it
    // shows, Tab finds nothing behind it.
    OfferDialogLayer {
        id: offers
        anchors.fill: parent
        z: 950
        behind: frame
    }

    ToastHostView {
        anchors.fill: parent
        z: 1000
    }

    // Over the whole window, window buttons included: a click anywhere beside
    // the open menu closes it.
    MenuMoreManager {
        id: moreMenu
        anchors.fill: parent
        z: 500
        enabled: !dialogs.showing && !offers.showing
    }

    Connections {
        target: Home
        function onMoreRequested() {
            moreMenu.show();
        }
    }

    // Above everything: where the keyboard is, while it is in use.
    FocusRing {
        anchors.fill: parent
        z: 2000
    }
}
