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

        HomePage {
            id: home
            anchors.fill: parent
        }

        // The send page over the home screen, made anew for every opening.
        Loader {
            id: sendPage
            anchors.fill: parent
            active: false
            sourceComponent: SendPage {
                backdrop: home
                onClosed: {
                    sendPage.active = false;
                    home.forceActiveFocus();
                }
            }
        }

        Connections {
            target: Home
            function onSendPageRequested(token) {
                if (!sendPage.active && SendActions.openFor(token))
                    sendPage.active = true;
            }
        }

        ReceiveRecordPage {
            id: records
            anchors.fill: parent
            onOpenedChanged: if (!opened)
                home.forceActiveFocus()
        }
    }

    BubbleMenuHost {
        anchors.fill: parent
        z: 800
    }

    DialogLayer {
        anchors.fill: parent
        z: 900
        behind: frame
    }

    // Above every other dialog: the sender waits for this answer.
    OfferDialogLayer {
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
    }

    Connections {
        target: Home
        function onMoreRequested() {
            moreMenu.show();
        }
    }
}
