import QtQuick
import QtQuick.Shapes
import Brenmoralix
import "../../frame"

// A line over a filled area, both given in unit coordinates (0...1 across and down) by a view
// model; the chart only scales them to its own size.
Item {
    id: chart
    property var line: []
    property var area: []
    property color lineColor: KXTheme.accent
    property color lineEndColor: lineColor
    property real lineWidth: 2
    property color areaTop: KXTheme.withOpacity(KXTheme.accent, 0.18)

    function scaled(points) {
        return points.map(p => Qt.point(p.x * chart.width, p.y * chart.height))
    }

    Shape {
        anchors.fill: parent
        ShapePath {
            strokeColor: "transparent"
            fillGradient: LinearGradient {
                x1: 0; y1: 0; x2: 0; y2: chart.height
                GradientStop { position: 0; color: chart.areaTop }
                GradientStop { position: 1; color: "transparent" }
            }
            PathPolyline { path: chart.scaled(chart.area) }
        }
        ShapePath {
            fillColor: "transparent"
            strokeWidth: chart.lineWidth
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            strokeColor: chart.lineColor
            PathPolyline { path: chart.scaled(chart.line) }
        }
    }
}
