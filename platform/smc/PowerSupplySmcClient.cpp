#include "platform/smc/PowerSupplySmcClient.h"

#include "platform/fs/AtomicFile.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>

namespace platform::smc {

using power::PowerSupplyClass;

namespace {

const QString kEnd = QStringLiteral("charge_control_end_threshold");
const QString kStart = QStringLiteral("charge_control_start_threshold");
const QString kBehaviour = QStringLiteral("charge_behaviour");
const QString kAuto = QStringLiteral("auto");
const QString kInhibit = QStringLiteral("inhibit-charge");
const QString kDischarge = QStringLiteral("force-discharge");

constexpr qint64 kOriginalsFileLimit = 4096;
constexpr std::uint8_t kNoLimit = 100;

IOReturn statusOfErrno(int error) {
    switch (error) {
    case 0:
        return kIOReturnSuccess;
    case EACCES:
    case EPERM:
    case EROFS:
        return kIOReturnNotPrivileged;
    case EINVAL:
    case ERANGE:
        return kIOReturnBadArgument;
    case ENODEV:
    case ENOENT:
    case ENXIO:
        return kIOReturnNoDevice;
    case EBUSY:
    case EAGAIN:
        return kIOReturnExclusiveAccess;
    default:
        return kIOReturnError;
    }
}

} // namespace

QString PowerSupplyCapabilities::summary() const {
    QStringList offered;
    if (endThreshold)
        offered << QStringLiteral("end threshold");
    if (startThreshold)
        offered << QStringLiteral("start threshold");
    if (inhibitCharge)
        offered << QStringLiteral("inhibit-charge");
    if (forceDischarge)
        offered << QStringLiteral("force-discharge");
    return offered.isEmpty() ? QStringLiteral("none") : offered.join(QStringLiteral(", "));
}

QStringList PowerSupplyCapabilities::missing() const {
    QStringList lacking;
    if (!endThreshold)
        lacking << QStringLiteral("charge limit (%1)").arg(kEnd);
    if (!startThreshold)
        lacking << QStringLiteral("recharge band (%1)").arg(kStart);
    if (!inhibitCharge)
        lacking << QStringLiteral("charge inhibit (%1 %2)").arg(kBehaviour, kInhibit);
    if (!forceDischarge)
        lacking << QStringLiteral("forced discharge (%1 %2)").arg(kBehaviour, kDischarge);
    return lacking;
}

PowerSupplySmcClient::PowerSupplySmcClient(power::PowerSupplyClass supplies, QString originalsFile, RechargeBand band,
                                           Log log, QString batteryName)
    : supplies_(std::move(supplies)), originalsFile_(std::move(originalsFile)), band_(std::move(band)),
      log_(std::move(log)), batteryName_(std::move(batteryName)) {}

std::optional<power::PowerSupplyDevice> PowerSupplySmcClient::findBattery() const {
    if (batteryName_.isEmpty())
        return supplies_.battery();
    for (const power::PowerSupplyDevice& battery : supplies_.batteries())
        if (battery.name == batteryName_)
            return battery;
    return std::nullopt;
}

PowerSupplyCapabilities PowerSupplySmcClient::probe(const PowerSupplyClass& supplies) {
    const std::optional<power::PowerSupplyDevice> battery = supplies.battery();
    return battery ? probe(*battery) : PowerSupplyCapabilities{};
}

PowerSupplyCapabilities PowerSupplySmcClient::probe(const power::PowerSupplyDevice& battery) {
    PowerSupplyCapabilities found;
    found.battery = battery.name;
    found.endThreshold = PowerSupplyClass::isWritable(battery, kEnd);
    found.startThreshold = found.endThreshold && PowerSupplyClass::isWritable(battery, kStart);
    if (PowerSupplyClass::isWritable(battery, kBehaviour)) {
        const QStringList choices =
            PowerSupplyClass::choices(PowerSupplyClass::read(battery, kBehaviour).value_or(QString()));
        // Without "auto" there is no way back to normal charging: neither is used.
        if (choices.contains(kAuto)) {
            found.inhibitCharge = choices.contains(kInhibit);
            found.forceDischarge = choices.contains(kDischarge);
        }
    }
    return found;
}

IOReturn PowerSupplySmcClient::open() {
    std::lock_guard lock(mutex_);
    const std::optional<power::PowerSupplyDevice> battery = findBattery();
    if (!battery) {
        open_ = false;
        return kIOReturnNotFound;
    }
    battery_ = *battery;
    capabilities_ = probe(battery_);
    // What another run (or another program) left in force is the state to go on from.
    const std::optional<QString> behaviour =
        PowerSupplyClass::selectedChoice(PowerSupplyClass::read(battery_, kBehaviour).value_or(QString()));
    inhibit_ = behaviour == kInhibit;
    discharge_ = behaviour == kDischarge;
    writtenEnd_.reset();
    writtenStart_.reset();
    heldEnd_.reset();
    askedEnd_.reset();
    limitBackoff_ = {};
    behaviourBackoff_ = {};
    open_ = true;
    return kIOReturnSuccess;
}

void PowerSupplySmcClient::close() {
    std::lock_guard lock(mutex_);
    open_ = false;
}

bool PowerSupplySmcClient::isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

QString PowerSupplySmcClient::lastFailureReason() const {
    std::lock_guard lock(mutex_);
    return lastFailure_;
}

bool PowerSupplySmcClient::readsOnly() const {
    std::lock_guard lock(mutex_);
    return open_ && !capabilities_.offersControl();
}

PowerSupplyCapabilities PowerSupplySmcClient::capabilities() const {
    std::lock_guard lock(mutex_);
    return capabilities_;
}

std::optional<PowerSupplySmcClient::Control> PowerSupplySmcClient::controlOf(std::uint32_t key) const {
    if (key == encodeKey(QStringLiteral("BCLM")))
        return Control::Limit;
    if (key == encodeKey(QStringLiteral("CH0B")) || key == encodeKey(QStringLiteral("CH0C")))
        return Control::Inhibit;
    if (key == encodeKey(QStringLiteral("CH0I")) && capabilities_.forceDischarge)
        return Control::Discharge;
    return std::nullopt;
}

QString PowerSupplySmcClient::attributeOf(Control control) {
    switch (control) {
    case Control::Limit:
        return kEnd;
    case Control::Inhibit:
        return QStringLiteral("%1 %2").arg(kBehaviour, kInhibit);
    case Control::Discharge:
        return QStringLiteral("%1 %2").arg(kBehaviour, kDischarge);
    }
    return {};
}

bool PowerSupplySmcClient::isOffered(Control control) const {
    switch (control) {
    case Control::Limit:
        return capabilities_.endThreshold;
    case Control::Inhibit:
        return capabilities_.inhibitCharge;
    case Control::Discharge:
        return capabilities_.forceDischarge;
    }
    return false;
}

IOReturn PowerSupplySmcClient::keyInfo(std::uint32_t key, KeyInfo& info) {
    std::lock_guard lock(mutex_);
    if (!open_)
        return kIOReturnNotOpen;
    if (!controlOf(key))
        return kIOReturnNotFound;
    info.dataSize = 1;
    info.dataType = encodeKey(QStringLiteral("ui8 "));
    info.attributes = 0;
    return kIOReturnSuccess;
}

std::optional<int> PowerSupplySmcClient::currentBehaviourValue(Control control) const {
    const std::optional<QString> text = PowerSupplyClass::read(battery_, kBehaviour);
    if (!text)
        return std::nullopt;
    const std::optional<QString> selected = PowerSupplyClass::selectedChoice(*text);
    if (control == Control::Inhibit)
        return selected == kInhibit ? 2 : 0;
    return selected == kDischarge ? 1 : 0;
}

IOReturn PowerSupplySmcClient::admit(std::uint32_t key, const KeyInfo& info, std::optional<Control>& control) const {
    if (!open_)
        return kIOReturnNotOpen;
    control = controlOf(key);
    if (!control)
        return kIOReturnNotFound;
    // Every key this client serves is one byte.
    return info.dataSize == 1 ? kIOReturnSuccess : kIOReturnBadArgument;
}

IOReturn PowerSupplySmcClient::readBytes(std::uint32_t key, const KeyInfo& info, KeyBytes& bytes) {
    bytes.fill(0);
    std::lock_guard lock(mutex_);
    std::optional<Control> control;
    if (const IOReturn refused = admit(key, info, control); refused != kIOReturnSuccess)
        return refused;
    if (!isOffered(*control)) {
        bytes[0] = *control == Control::Limit ? kNoLimit : 0;
        return kIOReturnSuccess;
    }
    if (*control != Control::Limit) {
        const std::optional<int> value = currentBehaviourValue(*control);
        if (!value)
            return kIOReturnNoDevice;
        bytes[0] = std::uint8_t(*value);
        return kIOReturnSuccess;
    }
    const std::optional<qint64> end = PowerSupplyClass::readNumber(battery_, kEnd);
    if (!end)
        return kIOReturnNoDevice;
    // The value the driver showed for the service's write (rounded, where its firmware takes only
    // some) is the service's own: read as the limit written, never as another program's.
    const std::optional<int> held = heldEnd_ ? heldEnd_ : writtenEnd_;
    if (writtenEnd_ && held != *end) {
        if (log_)
            log_(QStringLiteral("[HARDWARE] %1 %2 is %3%, not the %4% the service wrote: changed by another program.")
                     .arg(battery_.name, kEnd)
                     .arg(*end)
                     .arg(*held));
        writtenEnd_ = int(*end);
        heldEnd_ = int(*end);
    }
    bytes[0] = std::uint8_t(std::clamp<qint64>(writtenEnd_ ? *writtenEnd_ : *end, 0, 100));
    return kIOReturnSuccess;
}

IOReturn PowerSupplySmcClient::writeBytes(std::uint32_t key, const KeyInfo& info, const KeyBytes& bytes) {
    std::lock_guard lock(mutex_);
    lastFailure_.clear();
    std::optional<Control> control;
    if (const IOReturn refused = admit(key, info, control); refused != kIOReturnSuccess)
        return refused;
    if (!isOffered(*control)) {
        if (bytes[0] == (*control == Control::Limit ? kNoLimit : 0))
            return kIOReturnSuccess;
        lastFailure_ = QStringLiteral("%1 offers no %2").arg(battery_.name, attributeOf(*control));
        return kIOReturnUnsupported;
    }
    switch (*control) {
    case Control::Limit:
        // The driver takes a percentage; a limit of 0 would stop all charging.
        if (bytes[0] < 1 || bytes[0] > 100)
            return kIOReturnBadArgument;
        return writeLimit(bytes[0]);
    case Control::Inhibit:
        // Either half inhibits; the callers write both, and the second repeats the first.
        inhibit_ = bytes[0] != 0;
        return writeBehaviour();
    case Control::Discharge:
        discharge_ = bytes[0] != 0;
        return writeBehaviour();
    }
    return kIOReturnBadArgument;
}

IOReturn PowerSupplySmcClient::writeLimit(int end) {
    std::optional<int> start;
    if (capabilities_.startThreshold) {
        const int band = std::clamp(band_ ? band_() : 0, 1, 99);
        start = std::max(0, end - band);
    }
    // The service writes the limit at every charge decision: what it wrote and has not seen changed
    // is left alone. Another program's value stays until a read of the limit (the minute's read-back)
    // sees it; what then follows it, adopted or put back, is the service's to decide.
    askedEnd_ = end;
    if (writtenEnd_ == end && writtenStart_ == start)
        return kIOReturnSuccess;
    const QString request = QStringLiteral("%1 %2").arg(end).arg(start.value_or(-1));
    if (const std::optional<IOReturn> refused = limitBackoff_.refusalFor(request, lastFailure_))
        return *refused;
    const IOReturn status = writeThresholds(end, start);
    limitBackoff_.note(request, status, lastFailure_);
    if (status != kIOReturnSuccess)
        return status;
    writtenEnd_ = end;
    writtenStart_ = start;
    // A driver that rounds shows the value it took, which is then the limit in force.
    const std::optional<qint64> shown = PowerSupplyClass::readNumber(battery_, kEnd);
    heldEnd_ = shown ? int(*shown) : end;
    if (*heldEnd_ != end && log_)
        log_(QStringLiteral("[HARDWARE] %1 holds %2%: the nearest this battery offers to %3%.")
                 .arg(battery_.name)
                 .arg(*heldEnd_)
                 .arg(end));
    return kIOReturnSuccess;
}

std::optional<IOReturn> RefusalBackoff::refusalFor(const QString& request, QString& reason) const {
    // Another client's hold passes: the caller's own retries, quick and few, are for that.
    if (request != request_ || status_ == kIOReturnSuccess || status_ == kIOReturnExclusiveAccess ||
        std::chrono::steady_clock::now() >= until_)
        return std::nullopt;
    reason = reason_;
    return status_;
}

void RefusalBackoff::note(const QString& request, IOReturn status, const QString& reason) {
    if (status == kIOReturnSuccess || request != request_)
        delay_ = kFirstDelay;
    else
        delay_ = std::min(delay_ * 2, kLongestDelay);
    request_ = request;
    status_ = status;
    reason_ = reason;
    until_ = std::chrono::steady_clock::now() + delay_;
}

std::optional<LimitInForce> PowerSupplySmcClient::limitInForce() const {
    std::lock_guard lock(mutex_);
    if (!open_ || !capabilities_.endThreshold || !askedEnd_)
        return std::nullopt;
    const std::optional<qint64> end = PowerSupplyClass::readNumber(battery_, kEnd);
    if (!end)
        return std::nullopt;
    // A refused pause (or its end) keeps the limit from holding as much as a refused threshold does.
    const QString refusal = limitBackoff_.refusal();
    return LimitInForce{*askedEnd_, int(*end), refusal.isEmpty() ? behaviourBackoff_.refusal() : refusal};
}

// Whether the end goes before the start so that the start stays below the end at every step, which is
// what the drivers insist on: the end first when it stays above the start in force, else the start
// first (which then lies below the end in force).
bool PowerSupplySmcClient::endGoesFirst(int end, std::optional<int> start) const {
    if (!start)
        return true;
    const std::optional<qint64> currentStart = PowerSupplyClass::readNumber(battery_, kStart);
    return !currentStart || end > *currentStart;
}

IOReturn PowerSupplySmcClient::writeThresholds(int end, std::optional<int> start) {
    storeOriginalsOnce();
    if (endGoesFirst(end, start)) {
        if (const IOReturn status = writeAttribute(kEnd, QString::number(end)); status != kIOReturnSuccess)
            return status;
        return start ? writeAttribute(kStart, QString::number(*start)) : kIOReturnSuccess;
    }
    if (const IOReturn status = writeAttribute(kStart, QString::number(*start)); status != kIOReturnSuccess)
        return status;
    return writeAttribute(kEnd, QString::number(end));
}

IOReturn PowerSupplySmcClient::writeBehaviour() {
    storeOriginalsOnce();
    const QString wanted = discharge_ && capabilities_.forceDischarge ? kDischarge
                           : inhibit_ && capabilities_.inhibitCharge  ? kInhibit
                                                                      : kAuto;
    // Rewriting the choice in force would cost the driver a firmware call for nothing.
    if (PowerSupplyClass::selectedChoice(PowerSupplyClass::read(battery_, kBehaviour).value_or(QString())) == wanted)
        return kIOReturnSuccess;
    if (const std::optional<IOReturn> refused = behaviourBackoff_.refusalFor(wanted, lastFailure_))
        return *refused;
    const IOReturn status = writeAttribute(kBehaviour, wanted);
    behaviourBackoff_.note(wanted, status, lastFailure_);
    return status;
}

IOReturn PowerSupplySmcClient::writeAttribute(const QString& attribute, const QString& value) {
    const power::AttributeWrite written = PowerSupplyClass::write(battery_, attribute, value);
    if (!written) {
        lastFailure_ = QStringLiteral("%1 refused %2=%3: %4").arg(battery_.name, attribute, value, written.reason());
        if (log_)
            log_(QStringLiteral("[HARDWARE] ") + lastFailure_);
    }
    return statusOfErrno(written.error);
}

// The thresholds as the machine had them before the service's first write, once: a later run (after
// a crash too) finds the file and keeps the first run's values.
void PowerSupplySmcClient::storeOriginalsOnce() {
    if (originalsFile_.isEmpty() || QFileInfo::exists(originalsFile_))
        return;
    QJsonObject originals{{"battery", battery_.name}};
    for (const QString& attribute : {kEnd, kStart}) {
        if (const std::optional<QString> value = PowerSupplyClass::read(battery_, attribute))
            originals.insert(attribute, *value);
    }
    const fs::WriteResult written =
        fs::writeAtomically(originalsFile_, QJsonDocument(originals).toJson(QJsonDocument::Compact), 0600);
    if (!written && log_)
        log_(QStringLiteral("⚠️ [HARDWARE] Could not store the original charge thresholds: %1").arg(written.error));
}

IOReturn PowerSupplySmcClient::restoreOriginals() {
    std::lock_guard lock(mutex_);
    if (!open_)
        return kIOReturnNotOpen;
    lastFailure_.clear();
    // Never left unable to charge, whatever was there before, and whatever the thresholds answer.
    inhibit_ = false;
    discharge_ = false;
    IOReturn status = kIOReturnSuccess;
    if (capabilities_.inhibitCharge || capabilities_.forceDischarge)
        status = writeBehaviour();
    if (originalsFile_.isEmpty())
        return status;
    const fs::ReadResult read = fs::readRegularFile(originalsFile_, kOriginalsFileLimit);
    if (read.status == fs::ReadResult::Status::Missing)
        return status;
    const QJsonObject originals = QJsonDocument::fromJson(read.contents).object();
    // Another battery's values (a swapped machine's file) are not this one's to give.
    if (originals.value(QStringLiteral("battery")).toString() == battery_.name && capabilities_.endThreshold) {
        bool endOk = false;
        const int end = originals.value(kEnd).toString().toInt(&endOk);
        bool startOk = false;
        const int start = originals.value(kStart).toString().toInt(&startOk);
        const std::optional<int> givenStart =
            capabilities_.startThreshold && startOk ? std::optional<int>(start) : std::nullopt;
        IOReturn given = kIOReturnSuccess;
        if (endOk)
            given = giveBackThresholds(end, givenStart);
        else if (givenStart)
            given = writeAttribute(kStart, QString::number(*givenStart));
        if (given == kIOReturnSuccess && log_) {
            // Only what was read before the first write is given back; an end that could not be read
            // then stays at the factory's no limit.
            QStringList back;
            if (endOk)
                back << QStringLiteral("end %1").arg(end);
            if (givenStart)
                back << QStringLiteral("start %1").arg(*givenStart);
            if (!back.isEmpty())
                log_(QStringLiteral("[HARDWARE] %1 thresholds given back: %2").arg(battery_.name, back.join(", ")));
            if (!endOk)
                log_(QStringLiteral("[HARDWARE] %1 %2 could not be read before the service's first write: left at "
                                    "no limit.")
                         .arg(battery_.name, kEnd));
        }
        if (status == kIOReturnSuccess)
            status = given;
    }
    if (status == kIOReturnSuccess) {
        QFile::remove(originalsFile_);
        writtenEnd_.reset();
        writtenStart_.reset();
        heldEnd_.reset();
    }
    return status;
}

// As writeThresholds, but each threshold is tried whatever the other answered: the one that can be
// given back is. The first failure is answered.
IOReturn PowerSupplySmcClient::giveBackThresholds(int end, std::optional<int> start) {
    storeOriginalsOnce();
    const bool endFirst = endGoesFirst(end, start);
    IOReturn status = kIOReturnSuccess;
    const auto attempt = [&](const QString& attribute, int value) {
        if (const IOReturn answered = writeAttribute(attribute, QString::number(value)); status == kIOReturnSuccess)
            status = answered;
    };
    if (endFirst)
        attempt(kEnd, end);
    if (start)
        attempt(kStart, *start);
    if (!endFirst)
        attempt(kEnd, end);
    return status;
}

} // namespace platform::smc
