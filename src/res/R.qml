pragma Singleton
import QtQuick

// Palette and text styles shared by every screen.
QtObject {
    readonly property color grey8: "#1b1c1f"
}
