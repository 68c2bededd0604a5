#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

// Return and Enter work the focused button as Space does. Qt Quick's buttons take Space alone, so a
// keyboard user who pressed Return on a focused button or sidebar entry got nothing; a field keeps
// its own Return (a sheet's fields save with it). Placed once in a window's view, it serves every
// button of the window, its sheets included. Main thread only. Not final: QML creates it through a
// type derived from it.
class ReturnActivation : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)
public:
    using QObject::QObject;

    QQuickWindow* window() const { return window_; }
    void setWindow(QQuickWindow* window);

signals:
    void windowChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QQuickWindow> window_;
};
