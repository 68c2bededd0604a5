import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brenmoralix
import "../../frame"

// The ecosystem page: the account block at its top.
ScrollView {
    id: page
    objectName: "ecosystemView"
    required property AccountPageModel model
    contentWidth: availableWidth

    Component.onCompleted: model.appeared()
    Component.onDestruction: model.disappeared()

    ColumnLayout {
        width: page.availableWidth - 48
        x: 24
        y: 24
        spacing: 24

        AccountSection {
            Layout.fillWidth: true
            model: page.model
        }
    }
}
