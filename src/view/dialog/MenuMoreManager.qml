import QtQuick
import Tossly

// The more menu's one shared instance: show() lays a transparent layer over
// the window with the panel at the top right; a primary click beside the
// panel fades it out first, a secondary click hides it at once.
Item {
    id: root

    // The open menu's layer; none while hidden.
    property Item _layer: null
    readonly property bool shown: _layer !== null

    // Who had the keyboard when the menu opened ("More"): it gets it back.
    property Item _opener: null

    function show() {
        const opener = Window.activeFocusItem;
        hide();
        _opener = opener;
        _layer = layerComponent.createObject(root);
        // The keyboard goes into the menu, on its first entry.
        if (_layer)
            KeyboardFocus.focusFirst(_layer);
    }

    function hide() {
        if (!_layer)
            return;
        // destroy() takes effect later; until then the old menu must not be seen.
        _layer.visible = false;
        _layer.destroy();
        _layer = null;
        const back = _opener;
        _opener = null;
        if (back && back.visible && back.enabled)
            back.forceActiveFocus();
    }

    Component {
        id: layerComponent

        Item {
            id: layer

            property bool popping: false

            function popThenHide() {
                if (popping)
                    return;
                popping = true;
                pop.pop();
            }

            anchors.fill: parent

            // Up and Down (and Tab) go round the entries; Escape closes the menu.
            Keys.onUpPressed: KeyboardFocus.moveWithin(layer, false)
            Keys.onDownPressed: KeyboardFocus.moveWithin(layer, true)
            Keys.onTabPressed: KeyboardFocus.moveWithin(layer, true)
            Keys.onBacktabPressed: KeyboardFocus.moveWithin(layer, false)
            Keys.onEscapePressed: root.hide()

            MouseArea {
                // A click here dismisses what lies above; screen readers hear it as such.
                Accessible.role: Accessible.Pane
                Accessible.name: qsTrId("a11y_close")
                anchors.fill: parent
                acceptedButtons: Qt.LeftButton | Qt.RightButton
                onClicked: mouse => {
                    if (mouse.button === Qt.RightButton)
                        root.hide();
                    else
                        layer.popThenHide();
                }
            }

            PopAnimation {
                id: pop
                x: parent.width - 20 - width
                y: 80
                width: 280
                height: panel.implicitHeight
                onHidden: root.hide()

                // The panel's own gaps and its version line take clicks too, so
                // only a click beside the panel reaches the layer.
                MouseArea {
                    Accessible.role: Accessible.Pane
                    Accessible.name: qsTrId("a11y_more")
                    anchors.fill: parent
                    acceptedButtons: Qt.LeftButton | Qt.RightButton
                }

                MoreMenuPanel {
                    id: panel
                    width: parent.width
                    showDownload: Links.hasDownloadPage
                    showCommunity: Links.hasCommunity
                    showSocial: Links.hasSocial
                    showFeedback: Links.hasFeedback
                    showUpdateCheck: Links.hasUpdateCheck
                    version: Links.version

                    onDownloadClicked: {
                        root.hide();
                        Links.openDownloadPage();
                    }
                    onHowSendClicked: {
                        root.hide();
                        Dialogs.showHowSend();
                    }
                    onReceiveSettingClicked: {
                        root.hide();
                        Dialogs.showReceiveSetting();
                    }
                    onCommunityClicked: {
                        layer.popThenHide();
                        Links.openCommunity();
                    }
                    onSocialClicked: {
                        layer.popThenHide();
                        Links.openSocial();
                    }
                    onFeedbackClicked: {
                        layer.popThenHide();
                        Links.openFeedback();
                    }
                    onFeedbackLongPressed: Links.shareLog()
                    onShareLogClicked: {
                        layer.popThenHide();
                        Links.shareLog();
                    }
                    onCheckUpdatesClicked: {
                        layer.popThenHide();
                        Updates.checkFromMenu();
                    }
                }
            }
        }
    }
}
