#pragma once

#include "platform/power/PowerSupplyClass.h"
#include "platform/smc/SmcUserClient.h"

#include <QStringList>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace platform::smc {

// What the battery's driver lets the service control, found at open.
struct PowerSupplyCapabilities {
    QString battery; // "BAT0"; empty when the machine has no battery
    bool endThreshold = false;
    bool startThreshold = false;
    bool inhibitCharge = false;
    bool forceDischarge = false;

    // Whether the driver offers any of the controls; a battery without one is only read.
    bool offersControl() const { return endThreshold || inhibitCharge || forceDischarge; }
    // "end threshold, start threshold, inhibit-charge" / "none".
    QString summary() const;
    // The capabilities this machine lacks, named by what they do, for the log.
    QStringList missing() const;
};

// A write the driver refused, answered again without asking the driver while the same request
// comes within a wait that doubles with each refusal (10 s up to 10 min): the service decides on
// every reading, and a driver that refuses once mostly refuses again.
class RefusalBackoff {
public:
    static constexpr std::chrono::seconds kFirstDelay{10};
    static constexpr std::chrono::seconds kLongestDelay{600};

    // The refusal to answer `request` with now (its reason into `reason`), or none: ask the driver.
    std::optional<IOReturn> refusalFor(const QString& request, QString& reason) const;
    // What the driver answered to `request`.
    void note(const QString& request, IOReturn status, const QString& reason);
    // The driver's words for the last refusal; empty when the last request was taken.
    QString refusal() const { return status_ == kIOReturnSuccess ? QString() : reason_; }

private:
    QString request_;
    IOReturn status_ = kIOReturnSuccess;
    QString reason_;
    std::chrono::steady_clock::time_point until_;
    std::chrono::seconds delay_ = kFirstDelay;
};

// The SMC user client of a Linux laptop: the charge-control keys carried out through the battery's
// power-supply attributes, as the kernel offers them on most laptops and, through the SMC driver,
// on a Mac running Linux. BCLM is charge_control_end_threshold (with the start threshold a recharge
// band below it, where the driver has one); CH0B/CH0C and CH0I are charge_behaviour's
// inhibit-charge and force-discharge. Where the driver lacks force-discharge, CH0I is a key the
// firmware lacks (kIOReturnNotFound), so the callers degrade as they do on a Mac without it. The
// limit and the inhibit are keys every Mac has: without their attribute they hold their factory
// value (no limit, charging allowed), which reads back and may be written again; any other value is
// refused with kIOReturnUnsupported, and the machine is held by what it does offer.
//
// The values found before the service's first write are stored in `originalsFile`, kept over
// restarts and crashes, and given back by restoreOriginals(); a charge behaviour is given back as
// "auto" whatever it was, so that the laptop is never left unable to charge.
class PowerSupplySmcClient : public UserClient {
public:
    using Log = std::function<void(const QString& line)>;
    // Points below the end threshold at which charging starts again; read at each limit write.
    using RechargeBand = std::function<int()>;

    // The battery named `batteryName`, or the machine's first when none is named.
    PowerSupplySmcClient(power::PowerSupplyClass supplies, QString originalsFile, RechargeBand band, Log log,
                         QString batteryName = {});
    ~PowerSupplySmcClient() override = default;

    // kIOReturnNotFound when the machine has no battery.
    IOReturn open() override;
    void close() override;
    bool isOpen() const override;
    IOReturn keyInfo(std::uint32_t key, KeyInfo& info) override;
    IOReturn readBytes(std::uint32_t key, const KeyInfo& info, KeyBytes& bytes) override;
    IOReturn writeBytes(std::uint32_t key, const KeyInfo& info, const KeyBytes& bytes) override;
    IOReturn restoreOriginals() override;
    bool readsOnly() const override;
    QString lastFailureReason() const override;
    std::optional<LimitInForce> limitInForce() const override;

    // What the machine offers (found by open; all false before).
    PowerSupplyCapabilities capabilities() const;
    // What a machine offers without opening a connection.
    static PowerSupplyCapabilities probe(const power::PowerSupplyClass& supplies);
    static PowerSupplyCapabilities probe(const power::PowerSupplyDevice& battery);

private:
    enum class Control { Limit, Inhibit, Discharge };
    std::optional<power::PowerSupplyDevice> findBattery() const;
    std::optional<Control> controlOf(std::uint32_t key) const;
    // Why a request for `key` of `info`'s size is refused, or success with the control it names.
    // Under the lock.
    IOReturn admit(std::uint32_t key, const KeyInfo& info, std::optional<Control>& control) const;
    bool isOffered(Control control) const;
    // The attribute (and choice) that carries the control, as the log names it.
    static QString attributeOf(Control control);
    IOReturn writeLimit(int end);
    IOReturn writeBehaviour();
    IOReturn writeAttribute(const QString& attribute, const QString& value);
    bool endGoesFirst(int end, std::optional<int> start) const;
    IOReturn writeThresholds(int end, std::optional<int> start);
    IOReturn giveBackThresholds(int end, std::optional<int> start);
    void storeOriginalsOnce();
    std::optional<int> currentBehaviourValue(Control control) const;

    const power::PowerSupplyClass supplies_;
    const QString originalsFile_;
    const RechargeBand band_;
    const Log log_;
    const QString batteryName_;

    mutable std::mutex mutex_;
    bool open_ = false;
    power::PowerSupplyDevice battery_;
    PowerSupplyCapabilities capabilities_;
    // The two inhibit halves and the discharge as last written, which charge_behaviour combines.
    bool inhibit_ = false;
    bool discharge_ = false;
    // The thresholds as last written, to tell another program's change from ours and to leave
    // alone what already holds. The end is replaced by another program's value once a read sees it.
    std::optional<int> writtenEnd_;
    std::optional<int> writtenStart_;
    // Why the last write failed, in the kernel's words; empty after one that went through.
    QString lastFailure_;
    // The end the service last asked for, and the one the driver showed for it once taken.
    std::optional<int> askedEnd_;
    std::optional<int> heldEnd_;
    RefusalBackoff limitBackoff_;
    RefusalBackoff behaviourBackoff_;
};

} // namespace platform::smc
