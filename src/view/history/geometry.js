.pragma library

// Pure geometry of the history screen, kept apart from the items so that it
// can be checked on its own.

// Ids of the entries a drag rectangle hits. An entry is hit when its
// vertical extent overlaps the rectangle's (horizontal position does not
// matter) and it lies at least partly inside the visible band
// [viewTop, viewBottom]: entries kept alive outside the view do not count.
// entries: [{ id, top, bottom }], all in one coordinate system.
function dragHits(startY, currentY, viewTop, viewBottom, entries) {
    // A drag that ends at the height where it began selects nothing.
    if (Math.round(startY) === Math.round(currentY))
        return [];
    const rectTop = Math.min(startY, currentY);
    const rectBottom = Math.max(startY, currentY);
    const ids = [];
    for (let i = 0; i < entries.length; ++i) {
        const e = entries[i];
        const onScreen = e.top < viewBottom && e.bottom > viewTop;
        if (onScreen && rectTop < e.bottom && rectBottom > e.top)
            ids.push(e.id);
    }
    return ids;
}

// Height of a bubble menu of `count` rows: 36 each plus 8.
function bubbleHeight(count) {
    return 36 * count + 8;
}

// Top of a bubble menu opened at `pointerY`: at the pointer, or its own
// height higher when it and 16 px more would pass the window's bottom.
function bubbleTop(pointerY, count, windowHeight) {
    const h = bubbleHeight(count);
    return pointerY + h + 16 > windowHeight ? pointerY - h : pointerY;
}
