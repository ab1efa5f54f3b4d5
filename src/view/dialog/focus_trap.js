.pragma library

// Keeps Tab and Shift+Tab inside an overlay: the next (or previous) item of
// the window's focus chain that lies within `scope`, going round the chain
// past everything outside it.

function holds(scope, item) {
    for (let it = item; it; it = it.parent) {
        if (it === scope)
            return true;
    }
    return false;
}

// Moves the keyboard from `from` (the scope itself, or a control in it) to
// the next control of `scope` in that direction; true when one took it.
function step(scope, from, forward) {
    let item = from;
    // The chain is finite and goes round; the bound only guards against a
    // chain that never comes back.
    for (let i = 0; i < 1000; ++i) {
        item = item.nextItemInFocusChain(forward);
        if (!item || item === from)
            break;
        if (holds(scope, item)) {
            item.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason);
            return true;
        }
    }
    return false;
}
