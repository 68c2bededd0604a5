#pragma once

#include "Brenmoralix/frame/KeyedRows.h"
#include "Brenmoralix/frame/PageViewModel.h"
#include "core/contract/SharedBatteryState.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <map>
#include <optional>
#include <vector>

// What the fleet grid shows: this Mac's own readings and the user's devices as the model holds them.
struct FleetGridInputs {
    // This Mac's device id: the one entry of the fleet that is this Mac.
    QString thisDeviceID;
    QString thisMacName;
    double percentage = 0;
    bool charging = false;
    QString thermalState = QStringLiteral("Nominal");
    double chargeLimit = 80;
    std::vector<SharedBatteryState> fleet;
    bool operator==(const FleetGridInputs&) const = default;
};

// The fleet grid's rules, as plain functions of its inputs.
namespace fleet {

// The groups this page assigns.
QStringList assignableGroups();

// A charge figure: "57%" (rounded), or "—" for one that is not a finite number.
QString percentText(double percentage);
// The share of the bar the charge fills: 0 to 1, and 0 for an unknown charge.
double barFraction(double percentage);
// The charge's colour role: "green" above 80, "accent" above 30, else "danger"; "secondary" for a
// charge that is not a number.
QString chargeTone(double percentage);
// The thermal dot's colour role: "orange" for "Serious", "red" for "Critical", "green" otherwise.
QString thermalTone(const QString& thermalState);
// The whole part of a percentage; nothing for one that is not finite or lies past the integers.
std::optional<int> wholePercent(double value);
// "Limit 80%", or "Limit —" for a limit that is unknown or cannot be shown as a whole percentage.
QString limitText(std::optional<double> limit);
// A device's limit as its card shows it: the one it applies, as its status save reports it (or,
// from a record that has none, the one last asked of it); unknown when it reported neither.
std::optional<double> reportedLimit(const SharedBatteryState& device);

QString deviceName(const SharedBatteryState& device);
QString deviceIcon(const std::optional<QString>& platform);

// The fleet without this Mac (known by its device id, whatever its name) and without the registry's
// own entry, which is no device.
std::vector<SharedBatteryState> otherDevices(const std::vector<SharedBatteryState>& fleet, const QString& thisDeviceID);
// Devices without a group, in order.
std::vector<SharedBatteryState> ungrouped(const std::vector<SharedBatteryState>& devices);
// Devices by group name, names in ascending order, each list in order.
std::map<QString, std::vector<SharedBatteryState>> grouped(const std::vector<SharedBatteryState>& devices);
// "Avg 57%" over the devices whose charge is known; "Avg —" when none is.
QString groupAverage(const std::vector<SharedBatteryState>& devices);
int chargingCount(const std::vector<SharedBatteryState>& devices);

// Whether a device's record may be written from here: it has a well-formed id that is not this
// Mac's.
bool isAddressable(const SharedBatteryState& device, const QString& thisDeviceID);

// A card's context menu. This Mac's card has none, nor has a device whose record cannot be named.
struct ContextMenu {
    bool present = false;
    QStringList groups;
    // "Current: Work" while the device has a group.
    QString currentLine;
    // Another Mac takes a charge limit.
    bool changeLimit = false;
    bool operator==(const ContextMenu&) const = default;
};
ContextMenu contextMenu(const SharedBatteryState& device, const QString& thisDeviceID);

} // namespace fleet

// The fleet grid's view model: this Mac's card first, then the other devices without a group and one
// section per group, each card with its context menu. A group choice shows at once and is saved to
// the device's record; a failed save puts the card back where it was and says why. Another Mac's
// limit goes to it as a remote command.
//
// The cards and the group sections are keyed rows, brought in line with each change of the inputs
// rather than read again whole: a device whose figures change has its own card changed in place, a
// device that comes, goes or changes group moves only its own card, and inputs that differ only in
// what the grid does not show (a record's save time, its remote-control keys) announce nothing, so
// the page draws a frame only when what it shows changes. This Mac's card and the notice have
// signals of their own. Main thread only.
class FleetGridModel : public PageViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(QVariantMap thisMac READ thisMac NOTIFY thisMacChanged)
    // Rows with the roles "key" and "device" (a card as `card` describes it).
    Q_PROPERTY(KeyedRows* ungroupedCards READ ungroupedCards CONSTANT)
    // Rows with the roles "key", "name", "average", "chargingText" and "cards" (the group's cards, as
    // the ungrouped ones).
    Q_PROPERTY(KeyedRows* groups READ groups CONSTANT)
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    Q_PROPERTY(bool noticeIsError READ noticeIsError NOTIFY noticeChanged)
    // The limits another Mac takes, for the limit dialog's field.
    Q_PROPERTY(int limitFrom READ limitFrom CONSTANT)
    Q_PROPERTY(int limitTo READ limitTo CONSTANT)

public:
    using Inputs = FleetGridInputs;
    // Answers once, on the main queue: why it was not done, or nothing when it was.
    using Answer = std::function<void(std::optional<QString> notDone)>;
    struct Actions {
        std::function<void(const QString& deviceID, const std::optional<QString>& group, Answer)> saveGroup;
        std::function<void(const QString& deviceID, double limit, Answer)> sendLimit;
    };

    explicit FleetGridModel(Actions actions, QObject* parent = nullptr);

    const Inputs& inputs() const { return inputs_.value(); }
    void setInputs(const Inputs& inputs) { inputs_.set(inputs); }

    // The other devices as shown: the fleet with the group choices still being saved.
    std::vector<SharedBatteryState> shownDevices() const;

    const QVariantMap& thisMac() const { return thisMac_; }
    KeyedRows* ungroupedCards() const { return ungrouped_; }
    KeyedRows* groups() const { return groups_; }
    // The cards of the group `name`; nothing when no device is in it.
    KeyedRows* groupCards(const QString& name) const;
    const QString& notice() const { return notice_; }
    bool noticeIsError() const { return noticeIsError_; }
    int limitFrom() const;
    int limitTo() const;

    // An empty group removes the device's group.
    Q_INVOKABLE void assignGroup(const QString& deviceID, const QString& group);
    Q_INVOKABLE void setChargeLimit(const QString& deviceID, double limit);
    Q_INVOKABLE void dismissNotice();

signals:
    void thisMacChanged();
    void noticeChanged();
    // The group was saved: the model's fleet list takes it.
    void groupSaved(const QString& deviceID, const std::optional<QString>& group);

private:
    std::optional<SharedBatteryState> addressable(const QString& deviceID) const;
    QVariantMap card(const SharedBatteryState& device) const;
    QList<QVariantMap> cardRows(const std::vector<SharedBatteryState>& devices) const;
    // Brings every card and section in line with the inputs and the pending group choices.
    void show();
    void say(QString text, bool isError);

    Actions actions_;
    // Group choices whose save has not answered yet, by device id, with the number of the latest.
    struct PendingGroup {
        std::optional<QString> group;
        quint64 serial = 0;
    };
    std::map<QString, PendingGroup> pendingGroups_;
    quint64 nextSerial_ = 0;
    QVariantMap thisMac_;
    KeyedRows* ungrouped_;
    KeyedRows* groups_;
    std::map<QString, KeyedRows*> groupCards_;
    QString notice_;
    bool noticeIsError_ = false;
    PageInputs<Inputs> inputs_{*this};
};
