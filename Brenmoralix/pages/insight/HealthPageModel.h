#pragma once

#include "Brenmoralix/frame/PageViewModel.h"
#include "Brenmoralix/pages/insight/HardwareBatteryInfo.h"

#include "core/contract/BrenmoralixProtocol.h"
#include "platform/clock/Scheduler.h"

#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <vector>

// What the health trends page shows from the model.
struct HealthInputs {
    std::vector<KXHistorySnapshot> history;
    std::optional<platform::WallTime> eightyPercentDate;
    double forecastConfidence = 0;
    bool operator==(const HealthInputs&) const = default;
};

// The health trends page's view model: retention bars, the three cards, the hardware card, the
// insights and the history export. Main thread only.
// Not final: QML registers a default-constructible type by deriving from it.
class HealthPageModel : public PageViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(bool canExport READ canExport NOTIFY changed)
    Q_PROPERTY(QString exportError READ exportError NOTIFY changed)
    Q_PROPERTY(QVariantList retentionBars READ retentionBars NOTIFY changed)
    Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
    Q_PROPERTY(bool hasHardware READ hasHardware NOTIFY changed)
    Q_PROPERTY(QVariantList hardwareCells READ hardwareCells NOTIFY changed)
    Q_PROPERTY(QVariantList insights READ insights NOTIFY changed)

public:
    using Inputs = HealthInputs;
    // Asks the user where to save (title, proposed file name); nothing when they cancel.
    using ChooseSavePath = std::function<std::optional<QString>(const QString& title, const QString& proposedName)>;

    explicit HealthPageModel(ChooseSavePath chooseSavePath = {}, QObject* parent = nullptr);

    const Inputs& inputs() const { return inputs_.value(); }
    void setInputs(const Inputs& inputs) { inputs_.set(inputs); }
    void setHardwareInfo(const std::optional<HardwareBatteryInfo>& info);

    bool canExport() const { return !inputs().history.empty(); }
    QString exportError() const { return exportError_; }
    QVariantList retentionBars() const;
    QVariantList cards() const;
    bool hasHardware() const { return hardwareInfo_.has_value(); }
    QVariantList hardwareCells() const;
    QVariantList insights() const;

    // The page came on screen: the history is fetched and the battery's facts read again.
    Q_INVOKABLE void appeared();
    // "Export CSV": asks where, then writes the whole history there; a cancel writes nothing, a
    // failure is shown on the page. It asks on the main loop's next turn, never within the call:
    // the save dialog runs a loop of its own, in which the dashboard may close and be deleted, and
    // the button whose click asked must not be on the stack then. A second request while one is
    // waiting or asking is the same export.
    Q_INVOKABLE void exportCSV();
    Q_INVOKABLE void dismissExportError();

signals:
    void historyFetchRequested();
    void hardwareReadRequested();

private:
    ChooseSavePath chooseSavePath_;
    std::optional<HardwareBatteryInfo> hardwareInfo_;
    QString exportError_;
    bool exportAsked_ = false;
    PageInputs<Inputs> inputs_{*this};
};
