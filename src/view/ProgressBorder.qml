import QtQuick
import QtQuick.Shapes
import Tossly

// The receiving border around the history button: a rounded-rectangle track,
// and over it the progress drawn along the outline. The outline is taken as
// a path that starts at the lower end of the left edge and runs clockwise;
// the progress covers [25 %, 25 % + p] of its length and wraps past the
// start once p exceeds 0.75.
Item {
    id: root

    property real progress: 0
    property real cornerRadius: 18
    property real strokeWidth: 6
    property color trackColor: R.grey6
    property color color: R.brand1

    readonly property real _p: isNaN(progress) ? 1 : Math.max(0, Math.min(1, progress))

    // The stroke is centred on the button's outline, so half of it lies
    // outside the button: the drawing gets that much room on every side.
    readonly property real _margin: Math.ceil(strokeWidth / 2) + 1

    // Points every few pixels along the outline, with their running length.
    readonly property var _outline: _buildOutline(width, height, cornerRadius, _margin)

    function _buildOutline(w, h, radius, m) {
        const r = Math.max(0, Math.min(radius, w / 2, h / 2));
        const pts = [];
        const arcSteps = 12;
        function arc(cx, cy, from, to) {
            for (let i = 1; i <= arcSteps; ++i) {
                const a = from + (to - from) * i / arcSteps;
                pts.push(Qt.point(cx + r * Math.cos(a), cy + r * Math.sin(a)));
            }
        }
        // Lower end of the left edge, then up and round clockwise.
        pts.push(Qt.point(0, h - r));
        pts.push(Qt.point(0, r));
        arc(r, r, Math.PI, 1.5 * Math.PI);
        pts.push(Qt.point(w - r, 0));
        arc(w - r, r, 1.5 * Math.PI, 2 * Math.PI);
        pts.push(Qt.point(w, h - r));
        arc(w - r, h - r, 0, 0.5 * Math.PI);
        pts.push(Qt.point(r, h));
        arc(r, h - r, 0.5 * Math.PI, Math.PI);
        for (let i = 0; i < pts.length; ++i)
            pts[i] = Qt.point(pts[i].x + m, pts[i].y + m);
        const lengths = [0];
        for (let i = 1; i < pts.length; ++i)
            lengths.push(lengths[i - 1] + Math.hypot(pts[i].x - pts[i - 1].x, pts[i].y - pts[i - 1].y));
        return {
            points: pts,
            lengths: lengths,
            total: lengths[lengths.length - 1]
        };
    }

    // SVG path text of the outline between two lengths (from < to).
    function _segment(outline, from, to) {
        const pts = outline.points, lens = outline.lengths;
        function at(len) {
            let i = 1;
            while (i < lens.length - 1 && lens[i] < len)
                ++i;
            const span = lens[i] - lens[i - 1];
            const t = span > 0 ? (len - lens[i - 1]) / span : 0;
            return Qt.point(pts[i - 1].x + (pts[i].x - pts[i - 1].x) * t, pts[i - 1].y + (pts[i].y - pts[i - 1].y) * t);
        }
        const start = at(from);
        let d = "M " + start.x + " " + start.y;
        for (let i = 0; i < pts.length; ++i) {
            if (lens[i] > from && lens[i] < to)
                d += " L " + pts[i].x + " " + pts[i].y;
        }
        const end = at(to);
        d += " L " + end.x + " " + end.y;
        return d;
    }

    function _progressPath(outline, p) {
        if (p <= 0 || outline.total <= 0)
            return "";
        const total = outline.total;
        const head = Math.min(1, 0.25 + p);
        let d = _segment(outline, 0.25 * total, head * total);
        if (p > 0.75)
            d += " " + _segment(outline, 0, (p - 0.75) * total);
        return d;
    }

    Shape {
        anchors.fill: parent
        anchors.margins: -root._margin
        layer.enabled: true
        layer.samples: 4

        ShapePath {
            strokeColor: root.trackColor
            strokeWidth: root.strokeWidth
            fillColor: "transparent"
            capStyle: ShapePath.SquareCap
            joinStyle: ShapePath.RoundJoin
            PathSvg {
                path: root._segment(root._outline, 0, root._outline.total) + " Z"
            }
        }

        ShapePath {
            strokeColor: root.color
            strokeWidth: root.strokeWidth
            fillColor: "transparent"
            capStyle: ShapePath.SquareCap
            joinStyle: ShapePath.RoundJoin
            PathSvg {
                path: root._progressPath(root._outline, root._p)
            }
        }
    }
}
