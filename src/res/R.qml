pragma Singleton
import QtQuick
import Tossly

// Palette, text styles and image lookup shared by every screen.
QtObject {
    id: r

    // Palette
    readonly property color grey1: "#FFFFFF"
    readonly property color grey2: "#B4B5CC"
    readonly property color grey3: "#9293A6"
    readonly property color grey4: "#56586E"
    readonly property color grey5: "#434559"
    readonly property color grey6: "#393B4F"
    readonly property color grey7: "#2A2C3D"
    readonly property color grey8: "#181826"
    readonly property color brand1: "#73D100"
    readonly property color red1: "#F55936"
    // Toolkit accent (text caret and the like).
    readonly property color accent: "#9AD91E"

    // Every text style is white; Text items take this as their colour.
    readonly property color textColor: grey1

    // The window's bottom system inset: none on the desktop.
    readonly property real contextBottom: 0

    // The first family of the text styles: in English a Latin face, in
    // Chinese "Microsoft YaHei" where installed, else a CJK sans.
    readonly property string fontFamily: TextFonts.family

    // A text style: the whole family list of the language (TextFonts), so
    // Latin text keeps a Latin face in English whatever else is installed.
    function style(pixelSize, weight) {
        return TextFonts.style(pixelSize, weight);
    }

    readonly property font regular_12: style(12, Font.Normal)
    readonly property font regular_14: style(14, Font.Normal)
    readonly property font regular_16: style(16, Font.Normal)
    readonly property font medium_12: style(12, Font.Medium)
    readonly property font medium_14: style(14, Font.Medium)
    readonly property font medium_16: style(16, Font.Medium)
    readonly property font semibold_16: style(16, Font.DemiBold)
    readonly property font bold_28: style(28, Font.Bold)

    // Image lookup: "x.svg" lives under svg/, anything else under images/;
    // a name that already carries its folder is taken as it is.
    function img(name) {
        if (!name)
            return "";
        const folder = name.endsWith(".svg") ? "svg/" : "images/";
        const path = name.startsWith(folder) ? name : folder + name;
        return Qt.resolvedUrl(path);
    }
}
