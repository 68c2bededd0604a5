import QtQuick
import QtQuick.Controls

ApplicationWindow {
    id: dashboard
    objectName: "dashboardWindow"
    title: "Brenmoralix"
    width: 900
    height: 620
    minimumWidth: 720
    minimumHeight: 480
    visible: true
}
