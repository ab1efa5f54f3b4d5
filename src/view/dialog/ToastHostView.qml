import QtQuick
import Tossly

// Lays every requested toast over the window; toasts do not replace one
// another, they lie on top of each other until each one is done.
Item {
    id: root

    enabled: false

    function show(message, type) {
        const toast = toastComponent.createObject(root, {
            message: message,
            type: type || "normal"
        });
        if (toast)
            toast.done.connect(toast.destroy);
    }

    Connections {
        target: Toasts
        function onRequested(message, type) {
            root.show(message, type);
        }
    }

    Component {
        id: toastComponent
        ToastView {}
    }
}
