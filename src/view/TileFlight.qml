pragma Singleton
import QtQuick

// Links a tile of the home row to the send page's tile, so that the tile
// flies between the two: the page takes its start from `source`, and the
// home tile of `token` stays hidden while its twin is on the page.
QtObject {
    // The home tile that opened the send page; null when none.
    property Item source: null
    // The device whose tile is on the send page; "" when no page is open.
    property string token: ""
}
