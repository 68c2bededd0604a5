/*
 * Builds the fleet grid: a card for this Mac, cards for ungrouped devices, and one section per
 * group. The functions in `fleet` turn device records into texts, tones and lists, and show()
 * assembles them into keyed rows whenever the inputs or a pending group choice change. A group
 * choice is laid over the fleet list at once and stays there until its save is answered. Charge
 * limits get no such overlay: the card goes on showing what the device reports, and a notice tells
 * how the sending went.
 */
#include "Brenmoralix/pages/insight/FleetGridModel.h"

#include "core/model/RemoteCommandApply.h"
#include "core/sync/DeviceStatusRecord.h"

#include <QPointer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace fleet {

namespace {

constexpr double kDefaultLimit = 80;
const QString kUnknown = QStringLiteral("\u2014");

// An empty group name counts as no group. ungrouped() and grouped() both ask here, so each device
// lands in exactly one of them.
bool hasGroup(const SharedBatteryState& device) {
    return device.fleetGroup && !device.fleetGroup->isEmpty();
}

} // namespace

QStringList assignableGroups() {
    return {QStringLiteral("Home"), QStringLiteral("Work"), QStringLiteral("Personal")};
}

// Rounds for display only, while the tone is chosen from the unrounded value: 80.4 reads "80%" and
// is already green.
QString percentText(double percentage) {
    if (!std::isfinite(percentage))
        return kUnknown;
    return QString::asprintf("%.0f%%", percentage);
}

double barFraction(double percentage) {
    // Checked first because std::clamp would let a NaN through to the view. Finite values are kept
    // within the bar: 120 gives 1, and -5 gives 0.
    if (!std::isfinite(percentage))
        return 0;
    return std::clamp(percentage / 100.0, 0.0, 1.0);
}

// Both limits belong to the lower tone: exactly 80 is "accent" and exactly 30 is "danger".
QString chargeTone(double percentage) {
    if (!std::isfinite(percentage))
        return QStringLiteral("secondary");
    if (percentage > 80)
        return QStringLiteral("green");
    if (percentage > 30)
        return QStringLiteral("accent");
    return QStringLiteral("danger");
}

// Names are matched exactly, including case; a name other than these two gets green.
QString thermalTone(const QString& thermalState) {
    if (thermalState == QLatin1String("Serious"))
        return QStringLiteral("orange");
    if (thermalState == QLatin1String("Critical"))
        return QStringLiteral("red");
    return QStringLiteral("green");
}

std::optional<int> wholePercent(double value) {
    if (!std::isfinite(value))
        return std::nullopt;
    // Cuts towards zero, so 79.9 becomes 79.
    const double whole = std::trunc(value);
    // Has to come before the cast: converting a double outside int's range is undefined behaviour.
    if (whole < double(std::numeric_limits<int>::min()) || whole > double(std::numeric_limits<int>::max()))
        return std::nullopt;
    return static_cast<int>(whole);
}

// A missing limit and one that wholePercent() refuses read the same, with a dash in place of the
// number.
QString limitText(std::optional<double> limit) {
    const std::optional<int> whole = limit ? wholePercent(*limit) : std::nullopt;
    return whole ? QStringLiteral("Limit %1%").arg(*whole) : QStringLiteral("Limit ") + kUnknown;
}

std::optional<double> reportedLimit(const SharedBatteryState& device) {
    return device.appliedChargeLimit;
}

QString deviceName(const SharedBatteryState& device) {
    if (device.deviceName)
        return *device.deviceName;
    if (const auto platform = device.platformEnum())
        return displayName(*platform);
    return QStringLiteral("Unknown Device");
}

// A missing platform equals neither name, so it gets the Mac icon, as an unknown one does.
QString deviceIcon(const std::optional<QString>& platform) {
    if (platform == QLatin1String("iOS"))
        return QStringLiteral("iphone");
    if (platform == QLatin1String("watchOS"))
        return QStringLiteral("applewatch");
    return QStringLiteral("macbook");
}

std::vector<SharedBatteryState> otherDevices(const std::vector<SharedBatteryState>& fleet,
                                             const QString& thisDeviceID) {
    // The list may hold an entry under the registry record's id; it is left out together with this
    // Mac, which has a card of its own.
    const QString registryID = devicesync::status::deviceIDOf(devicesync::status::kRegistryName);
    std::vector<SharedBatteryState> others;
    for (const SharedBatteryState& device : fleet) {
        // An entry without an id cannot be compared, so it stays in and gets a card, though one
        // without a menu.
        if (device.deviceID && (*device.deviceID == thisDeviceID || *device.deviceID == registryID))
            continue;
        others.push_back(device);
    }
    return others;
}

std::vector<SharedBatteryState> ungrouped(const std::vector<SharedBatteryState>& devices) {
    std::vector<SharedBatteryState> loose;
    std::copy_if(devices.begin(), devices.end(), std::back_inserter(loose),
                 [](const SharedBatteryState& device) { return !hasGroup(device); });
    return loose;
}

// The map orders the sections by name, whatever the order of the list; within a group the devices
// keep the list's order.
std::map<QString, std::vector<SharedBatteryState>> grouped(const std::vector<SharedBatteryState>& devices) {
    std::map<QString, std::vector<SharedBatteryState>> byName;
    for (const SharedBatteryState& device : devices) {
        if (hasGroup(device))
            byName[*device.fleetGroup].push_back(device);
    }
    return byName;
}

QString groupAverage(const std::vector<SharedBatteryState>& devices) {
    double sum = 0;
    int known = 0;
    for (const SharedBatteryState& device : devices) {
        // Unknown readings count neither in the sum nor in the divisor: 80, 60 and NaN average to
        // 70%, not 47%.
        if (std::isfinite(device.percentage)) {
            sum += device.percentage;
            ++known;
        }
    }
    if (known == 0)
        return QStringLiteral("Avg ") + kUnknown;
    return QString::asprintf("Avg %.0f%%", sum / known);
}

int chargingCount(const std::vector<SharedBatteryState>& devices) {
    return int(std::count_if(devices.begin(), devices.end(),
                             [](const SharedBatteryState& device) { return device.isCharging; }));
}

// Whether an action may be directed at this device. The menu and, through addressable(), the
// actions themselves use this same test, so both follow one rule.
bool isAddressable(const SharedBatteryState& device, const QString& thisDeviceID) {
    return device.deviceID && *device.deviceID != thisDeviceID &&
           devicesync::status::isWellFormedDeviceID(*device.deviceID);
}

ContextMenu contextMenu(const SharedBatteryState& device, const QString& thisDeviceID) {
    if (!isAddressable(device, thisDeviceID))
        return {};
    ContextMenu menu;
    menu.present = true;
    menu.groups = assignableGroups();
    if (hasGroup(device))
        menu.currentLine = QStringLiteral("Current: ") + *device.fleetGroup;
    menu.changeLimit = device.platformEnum() == DevicePlatform::macOS;
    return menu;
}

} // namespace fleet

namespace {

// The role names have to match the keys that cardRows() and show() put into their rows.
const QList<QByteArray> kCardRoles{QByteArrayLiteral("key"), QByteArrayLiteral("device")};
const QList<QByteArray> kGroupRoles{QByteArrayLiteral("key"), QByteArrayLiteral("name"), QByteArrayLiteral("average"),
                                    QByteArrayLiteral("chargingText"), QByteArrayLiteral("cards")};

} // namespace

FleetGridModel::FleetGridModel(Actions actions, QObject* parent)
    : PageViewModel(parent), actions_(std::move(actions)), ungrouped_(new KeyedRows(kCardRoles, this)),
      groups_(new KeyedRows(kGroupRoles, this)) {
    // Every change of the inputs rebuilds the rows. The call below fills them once for the
    // starting inputs, before any change is signalled.
    connect(this, &PageViewModel::changed, this, &FleetGridModel::show);
    show();
}

// The other devices as the user should see them: a group choice whose save is still unanswered
// replaces the group in the record. A pending choice of no group does so too, which moves the card
// to the ungrouped ones straight away.
std::vector<SharedBatteryState> FleetGridModel::shownDevices() const {
    std::vector<SharedBatteryState> devices = fleet::otherDevices(inputs().fleet, inputs().thisDeviceID);
    for (SharedBatteryState& device : devices) {
        if (!device.deviceID)
            continue;
        const auto pending = pendingGroups_.find(*device.deviceID);
        if (pending != pendingGroups_.end())
            device.fleetGroup = pending->second.group;
    }
    return devices;
}

// Rebuilds everything shown from the inputs and the pending choices. It keeps no other state
// between calls than the row models it reuses, so it can be called after any change.
void FleetGridModel::show() {
    const Inputs& in = inputs();
    const QVariantMap mine{
        {QStringLiteral("key"), QStringLiteral("this-mac")},
        {QStringLiteral("deviceID"), in.thisDeviceID},
        {QStringLiteral("name"), in.thisMacName},
        {QStringLiteral("icon"), fleet::deviceIcon(QStringLiteral("macOS"))},
        {QStringLiteral("percentText"), fleet::percentText(in.percentage)},
        {QStringLiteral("fraction"), fleet::barFraction(in.percentage)},
        {QStringLiteral("chargeTone"), fleet::chargeTone(in.percentage)},
        {QStringLiteral("charging"), in.charging},
        {QStringLiteral("thermalState"), in.thermalState},
        {QStringLiteral("thermalTone"), fleet::thermalTone(in.thermalState)},
        {QStringLiteral("limitText"), fleet::limitText(in.chargeLimit)},
        {QStringLiteral("isCurrentDevice"), true},
        {QStringLiteral("hasMenu"), false},
    };
    // Signalled only on a real difference, so a change to another device's record leaves this
    // Mac's card alone.
    if (mine != thisMac_) {
        thisMac_ = mine;
        emit thisMacChanged();
    }

    const std::vector<SharedBatteryState> devices = shownDevices();
    ungrouped_->setRows(cardRows(fleet::ungrouped(devices)));
    QList<QVariantMap> sections;
    std::map<QString, KeyedRows*> cardsByGroup;
    for (const auto& [name, members] : fleet::grouped(devices)) {
        // A reference into the new map, so the assignment below also records the row model there.
        KeyedRows*& cards = cardsByGroup[name];
        const auto known = groupCards_.find(name);
        // A group that was already shown keeps its row model, so the section's `cards` value stays
        // the same object and the change happens inside it. Only a new name gets a new one.
        cards = known != groupCards_.end() ? known->second : new KeyedRows(kCardRoles, this);
        cards->setRows(cardRows(members));
        sections.append({
            {QStringLiteral("key"), name},
            {QStringLiteral("name"), name},
            {QStringLiteral("average"), fleet::groupAverage(members)},
            {QStringLiteral("chargingText"), QStringLiteral("%1 charging").arg(fleet::chargingCount(members))},
            {QStringLiteral("cards"), QVariant::fromValue(cards)},
        });
    }
    groups_->setRows(sections);
    // A group's cards go with its section, once the view has let go of the section's items.
    for (const auto& [name, cards] : groupCards_) {
        // groupCards_ still holds the previous sections here; it must not be replaced before this
        // loop, or the row models of vanished groups would no longer be found.
        if (!cardsByGroup.contains(name))
            cards->deleteLater();
    }
    groupCards_ = std::move(cardsByGroup);
}

// Null when no section of that name is shown. The pointer stays owned by this model and is deleted
// after its group disappears, so callers should not keep it.
KeyedRows* FleetGridModel::groupCards(const QString& name) const {
    const auto found = groupCards_.find(name);
    return found != groupCards_.end() ? found->second : nullptr;
}

QVariantMap FleetGridModel::card(const SharedBatteryState& device) const {
    const QString thermal = device.thermalState.value_or(QStringLiteral("Nominal"));
    const fleet::ContextMenu menu = fleet::contextMenu(device, inputs().thisDeviceID);
    const std::optional<double> reported = fleet::reportedLimit(device);
    // A reported limit that does not fit an int is treated as missing, so the dialog then starts
    // from the default. The clamp below keeps either start within the limits the dialog offers.
    const std::optional<int> limit = reported ? fleet::wholePercent(*reported) : std::nullopt;
    return {
        {QStringLiteral("key"), device.id()},
        {QStringLiteral("deviceID"), device.deviceID.value_or(QString())},
        {QStringLiteral("name"), fleet::deviceName(device)},
        {QStringLiteral("icon"), fleet::deviceIcon(device.platform)},
        {QStringLiteral("percentText"), fleet::percentText(device.percentage)},
        {QStringLiteral("fraction"), fleet::barFraction(device.percentage)},
        {QStringLiteral("chargeTone"), fleet::chargeTone(device.percentage)},
        {QStringLiteral("charging"), device.isCharging},
        {QStringLiteral("thermalState"), thermal},
        {QStringLiteral("thermalTone"), fleet::thermalTone(thermal)},
        {QStringLiteral("limitText"), fleet::limitText(reported)},
        // Where the limit dialog starts: the device's limit when it is known, else the default.
        {QStringLiteral("limitValue"), std::clamp(limit.value_or(int(fleet::kDefaultLimit)), limitFrom(), limitTo())},
        {QStringLiteral("isCurrentDevice"), false},
        {QStringLiteral("hasMenu"), menu.present},
        {QStringLiteral("menuGroups"), menu.groups},
        {QStringLiteral("currentGroupLine"), menu.currentLine},
        {QStringLiteral("canChangeLimit"), menu.changeLimit},
    };
}

QList<QVariantMap> FleetGridModel::cardRows(const std::vector<SharedBatteryState>& devices) const {
    QList<QVariantMap> rows;
    for (const SharedBatteryState& device : devices) {
        QVariantMap shown = card(device);
        // The key is repeated beside the card because the row has just two roles, "key" and
        // "device"; the card's own fields sit inside the second.
        rows.append({{QStringLiteral("key"), shown.value(QStringLiteral("key"))}, {QStringLiteral("device"), shown}});
    }
    return rows;
}

// Looks the device up afresh for each action, as it may have left the fleet since its card was
// drawn. The result is a copy, so it stays valid when show() rebuilds the rows, and its group
// includes a pending choice.
std::optional<SharedBatteryState> FleetGridModel::addressable(const QString& deviceID) const {
    for (const SharedBatteryState& device : shownDevices()) {
        if (device.deviceID == deviceID && fleet::isAddressable(device, inputs().thisDeviceID))
            return device;
    }
    return std::nullopt;
}

// Sets the one notice, replacing the one before; an empty text clears it. Repeating the same
// notice signals nothing.
void FleetGridModel::say(QString text, bool isError) {
    if (text == notice_ && isError == noticeIsError_)
        return;
    notice_ = std::move(text);
    noticeIsError_ = isError;
    emit noticeChanged();
}

// Shows the choice first and saves it afterwards. The pending entry lasts until the answer to the
// latest choice for this device; a failure removes it, and the card falls back to the group in the
// fleet list.
void FleetGridModel::assignGroup(const QString& deviceID, const QString& group) {
    checkQueue();
    const std::optional<SharedBatteryState> device = addressable(deviceID);
    if (!device) {
        say(QStringLiteral("That device cannot be put into a group."), true);
        return;
    }
    const std::optional<QString> chosen = group.isEmpty() ? std::nullopt : std::optional<QString>(group);
    // Tells apart several choices for one device. If "Home" gets serial 1 and "Work" serial 2
    // before the first answer, the answer to 1 finds serial 2 pending and leaves "Work" on the
    // card.
    const quint64 serial = ++nextSerial_;
    // Stored before saveGroup is called, so an answer that comes within that call already finds
    // its entry.
    pendingGroups_[deviceID] = {chosen, serial};
    say({}, false);
    show();
    // With no way to save, the choice is taken back at once, so the card does not keep a group
    // that was not stored.
    if (!actions_.saveGroup) {
        pendingGroups_.erase(deviceID);
        show();
        say(QStringLiteral("The group of \u201C%1\u201D could not be saved.").arg(fleet::deviceName(*device)), true);
        return;
    }
    actions_.saveGroup(
        deviceID, chosen,
        [self = QPointer<FleetGridModel>(this), deviceID, chosen, serial,
         name = fleet::deviceName(*device)](std::optional<QString> notSaved) {
            // The answer may come after this model is gone; the QPointer is null then. The name is
            // captured by value for the same reason: the device may have left the list by that
            // time.
            if (!self)
                return;
            const auto pending = self->pendingGroups_.find(deviceID);
            // `pending` is used again after groupSaved is emitted, so a receiver of that signal
            // must not change pendingGroups_, for instance by calling assignGroup().
            const bool latest = pending != self->pendingGroups_.end() && pending->second.serial == serial;
            // The model's list takes the group before the pending choice goes, so the
            // card does not jump back in between.
            if (!notSaved)
                emit self->groupSaved(deviceID, chosen);
            if (latest) {
                // Done for success and failure alike: from here on the card shows the group in the
                // fleet list.
                self->pendingGroups_.erase(pending);
                self->show();
            }
            // Said for an overtaken choice as well, since that save failed too.
            if (notSaved)
                self->say(QStringLiteral("The group of \u201C%1\u201D could not be saved: %2").arg(name, *notSaved),
                          true);
        });
}

// Rounded inwards, as limitTo() is, so that each whole number the dialog offers lies within the
// accepted range: bounds of 50.5 and 99.5 would give 51 to 99.
int FleetGridModel::limitFrom() const {
    return int(std::ceil(remotecommand::kChargeLimitRange.lo));
}

int FleetGridModel::limitTo() const {
    return int(std::floor(remotecommand::kChargeLimitRange.hi));
}

void FleetGridModel::setChargeLimit(const QString& deviceID, double limit) {
    checkQueue();
    const std::optional<SharedBatteryState> device = addressable(deviceID);
    // The same platform condition that puts the limit entry into the menu, tested again on the
    // current record.
    if (!device || device->platformEnum() != DevicePlatform::macOS) {
        say(QStringLiteral("Only another Mac of yours takes a charge limit from here."), true);
        return;
    }
    // The range is tested on the exact value, before any rounding, so rounding cannot bring an
    // outside value in.
    if (!remotecommand::accepts(remotecommand::kChargeLimitRange, limit)) {
        say(QStringLiteral("A charge limit lies between %1% and %2%.")
                .arg(remotecommand::kChargeLimitRange.lo)
                .arg(remotecommand::kChargeLimitRange.hi),
            true);
        return;
    }
    const QString name = fleet::deviceName(*device);
    if (!actions_.sendLimit) {
        say(QStringLiteral("The limit could not be sent to \u201C%1\u201D.").arg(name), true);
        return;
    }
    // For the notice only; the device is sent the unrounded limit. A limit of 79.6 goes out as
    // 79.6 and is reported as 80%.
    const int whole = int(std::lround(limit));
    actions_.sendLimit(
        deviceID, limit, [self = QPointer<FleetGridModel>(this), name, whole](std::optional<QString> notSent) {
            if (!self)
                return;
            // Success means that the limit was sent, not that the device applied it; the card
            // changes when the device's record reports a new limit.
            if (notSent)
                self->say(QStringLiteral("The limit could not be sent to \u201C%1\u201D: %2").arg(name, *notSent),
                          true);
            else
                self->say(QStringLiteral("A limit of %1% was sent to \u201C%2\u201D.").arg(whole).arg(name), false);
        });
}

void FleetGridModel::dismissNotice() {
    checkQueue();
    say({}, false);
}
