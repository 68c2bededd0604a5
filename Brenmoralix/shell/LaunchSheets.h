#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <vector>

// The two sheets the window may show when it appears: the comparison with macOS 26.4's own
// charge limit, and the tip to set the system's limit to 100 %. Each decides nothing itself: it
// hands its result to the presenter (the scene), which records it and closes the sheet.

// One line of a sheet, read aloud as one item.
struct SheetRow {
    QString icon;     // a system symbol name; empty for a numbered step
    int number = 0;   // the step's number; 0 for a row with an icon
    QString title;    // shown verbatim
    QString subtitle; // shown verbatim
    QString accessibleName;
};

// The macOS 26.4 comparison sheet: what the application does beyond the system's limiter.
class MacOS264BannerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the scene")
    Q_PROPERTY(QVariantList rows READ rowsForViews CONSTANT)

public:
    using QObject::QObject;

    static const std::vector<SheetRow>& rows();
    QVariantList rowsForViews() const;

    // The sheet's button (or Command/Ctrl-Return): the presenter's action first, then the close.
    Q_INVOKABLE void confirm();

signals:
    void dismissed();
    void closeRequested();
};

// The tip that walks the user through setting the system's own charge limit to 100 %.
class SystemLimitTipModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the scene")
    Q_PROPERTY(QVariantList steps READ stepsForViews CONSTANT)
    Q_PROPERTY(bool dontShowAgain READ dontShowAgain WRITE setDontShowAgain NOTIFY dontShowAgainChanged)
    Q_PROPERTY(bool canOpenSettings READ canOpenSettings CONSTANT)

public:
    // `openBatterySettings` opens the system's Battery settings; without one (a desktop with no such
    // page) the sheet offers no button for it.
    explicit SystemLimitTipModel(std::function<void()> openBatterySettings, QObject* parent = nullptr);

    static const std::vector<SheetRow>& steps();
    QVariantList stepsForViews() const;

    bool dontShowAgain() const { return dontShowAgain_; }
    void setDontShowAgain(bool value);

    bool canOpenSettings() const { return static_cast<bool>(openBatterySettings_); }
    // The primary button: opens the settings and leaves the sheet open.
    Q_INVOKABLE void openSystemSettings();
    // "Skip": hands the checkbox to the presenter, then closes.
    Q_INVOKABLE void skip();
    // The sheet is shown afresh: the checkbox starts clear each time.
    Q_INVOKABLE void presented();

signals:
    void dontShowAgainChanged();
    void dismissed(bool dontShowAgain);
    void closeRequested();

private:
    std::function<void()> openBatterySettings_;
    bool dontShowAgain_ = false;
};
