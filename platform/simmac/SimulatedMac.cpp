/*
 * Models one Mac in memory: a battery that charges, drains, wears and warms, the SMC keys and
 * power assertions that steer it, sleep with its acknowledgements, and per-user preferences. A
 * repeating scheduler task turns real seconds into simulated ones and runs the battery model once
 * for each; setters change the same state in between, and those that bear on charging go through
 * announcePowerChangeLocked, which recomputes the current and tells listeners only if the visible
 * summary changed. The state is guarded by mutex_, and methods ending in Locked expect it to be
 * held. Listeners run with the lock held and some public methods call others, so one thread can
 * take the mutex again. A client's session owns its assertions, SMC connection and power
 * registrations until closeSession releases them.
 */
#include "platform/simmac/SimulatedMac.h"

#include "platform/fs/AtomicFile.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <utility>

namespace platform::simmac {

namespace {

using smc::encodeKey;

// Packs four characters into one number, first character highest: "ui8 " becomes 0x75693820. The
// array of five holds four characters and the terminator, so a shorter type needs its trailing
// space or it does not compile.
constexpr std::uint32_t typeCode(const char (&text)[5]) {
    // The cast to uint8_t comes before the widening, since a negative char would otherwise spread
    // its sign bits over the other three characters.
    return (std::uint32_t(std::uint8_t(text[0])) << 24) | (std::uint32_t(std::uint8_t(text[1])) << 16) |
           (std::uint32_t(std::uint8_t(text[2])) << 8) | std::uint32_t(std::uint8_t(text[3]));
}

// Charging up to 0.6 C: about 1 % a minute on a 96 W adapter, as a laptop charges at speed.
constexpr double kMaxChargeRateC = 0.6;
// Share of the adapter's surplus power, after the system load is fed, that reaches the battery.
constexpr double kChargerEfficiency = 0.9;
// Above this charge the charger tapers the current down towards 15 % of the maximum at 100 %.
constexpr double kTaperStartPercent = 80.0;
// Factor left of the charging current at 100 %; chargeCurrentMaLocked falls in a straight line
// from 1 at the taper start to this value.
constexpr double kTaperFloor = 0.15;
// Replaces the whole system load while the machine is asleep, so a sleeping Mac on battery still
// drains slowly.
constexpr double kSleepLoadWatts = 0.3;
// Each full cycle costs this share of the design capacity.
constexpr double kWearPerCycle = 0.0002;
// Temperature the battery settles at with no current and no load.
constexpr double kAmbientC = 27.0;
// With one step a second, the temperature closes 1/600 of its remaining gap at each step, so a
// change of load is about 63 % absorbed after ten simulated minutes.
constexpr double kThermalTimeConstantS = 600.0;
// The model works in degrees Celsius; the registry and the state report tenths of a kelvin, so
// this is added before multiplying by ten.
constexpr double kKelvinOffset = 273.15;
// Longest wait for registered clients to acknowledge a sleep; after it the machine sleeps without
// them. It is counted by the scheduler, not in simulated seconds, so setSpeed does not shorten it.
constexpr auto kSleepAckTimeout = std::chrono::seconds(30);
// A full charge from below this charge lets the fuel gauge relearn the capacity.
constexpr double kRelearnBelowPercent = 10.0;

// Types that createAssertion accepts; another name is refused as a bad argument. Of these only
// DisableInflow changes the battery's behaviour here, the others are merely recorded and listed.
const QSet<QString>& knownAssertionTypes() {
    static const QSet<QString> types = {"PreventUserIdleSystemSleep",
                                        "PreventUserIdleDisplaySleep",
                                        "PreventSystemSleep",
                                        "NoIdleSleepAssertion",
                                        "NoDisplaySleepAssertion",
                                        "DisableInflow",
                                        "ChargeInhibit",
                                        "NetworkClientActive",
                                        "BackgroundTask",
                                        "UserIsActive",
                                        "ApplePushServiceTask",
                                        "ExternalMedia",
                                        "DisableLowPowerBatteryWarnings"};
    // The set is built on the first call and shared by later ones.
    return types;
}

} // namespace

// Copies the starting figures out of the profile, sets up the SMC keys this model has, and starts
// the clock last, when the state that a tick reads is in place.
SimulatedMac::SimulatedMac(SimulatedMacProfile profile, Scheduler& scheduler)
    : scheduler_(scheduler), profile_(std::move(profile)) {
    // Wear, adapter changes and the like alter these live members only; profile_ keeps describing
    // the machine as it was configured.
    fullChargeCapacityMah_ = profile_.fullChargeCapacityMah;
    // The capacity has to be set first, since the charge is kept in mAh: 80 % of 5000 mAh is
    // stored as 4000.
    chargeMah_ = fullChargeCapacityMah_ * std::clamp(profile_.chargePercent, 0.0, 100.0) / 100.0;
    cycleCount_ = profile_.cycleCount;
    adapterWatts_ = profile_.adapterWatts;
    adapterAttached_ = profile_.adapterAttached;
    systemLoadWatts_ = profile_.systemLoadWatts;
    consoleUser_ = profile_.consoleUser;
    hardwareAppleMode_ = profile_.hasHardwareAppleMode();

    // The length of the bytes given here fixes the key's size for good: smcWrite and setSmcValue
    // both refuse a value of another length.
    auto addKey = [this](const char* key, const char(&type)[5], QByteArray bytes) {
        smcKeys_[QString::fromLatin1(key)] = SmcKeyValue{typeCode(type), std::move(bytes)};
    };
    // 100 means no limit, so a new machine charges freely until a client lowers it.
    addKey("BCLM", "ui8 ", QByteArray(1, char(100)));
    addKey("CH0B", "hex_", QByteArray(1, 0));
    addKey("CH0C", "hex_", QByteArray(1, 0));
    addKey("ACLC", "ui8 ", QByteArray(1, 0));
    // Size 0 stands for a machine without this key. The key exists with any other size, but
    // inhibitedLocked takes notice of it only when it has four bytes.
    if (profile_.chteSize > 0)
        addKey("CHTE", "ui32", QByteArray(profile_.chteSize, 0));
    if (profile_.hasCHLS)
        addKey("CHLS", "ui8 ", QByteArray(1, char(100)));
    if (profile_.hasCH0I)
        addKey("CH0I", "hex_", QByteArray(1, 0));

    // The current depends on the charge, the adapter and the keys above, and the summary depends
    // on the current. Storing both now keeps the first tick from announcing a change that never
    // happened.
    currentMa_ = chargeCurrentMaLocked();
    lastSummary_ = summaryLocked();
    tick_ = scheduler_.repeating(std::chrono::seconds(1), [this] { onTick(); });
}

// Both tasks capture this, so they are cancelled before the members they use go away.
SimulatedMac::~SimulatedMac() {
    tick_.cancel();
    sleepTimeout_.cancel();
}

SimulatedMacProfile SimulatedMac::profile() const {
    std::lock_guard lock(mutex_);
    return profile_;
}

// --- time ----------------------------------------------------------------------------------

bool SimulatedMac::setSpeed(double speed) {
    // Written as a negated range so that NaN, for which each comparison is false, is refused too;
    // the other setters taking a double use the same form. 0 is allowed and freezes simulated
    // time.
    if (!(speed >= 0 && speed <= 3600))
        return false;
    std::lock_guard lock(mutex_);
    speed_ = speed;
    // Drops the fraction left from the old speed, so the new one starts from a whole second.
    speedCarry_ = 0;
    return true;
}

double SimulatedMac::speed() const {
    std::lock_guard lock(mutex_);
    return speed_;
}

double SimulatedMac::simulatedSeconds() const {
    std::lock_guard lock(mutex_);
    return simulatedSeconds_;
}

// Runs once per real second. The carry keeps the fraction of a step: at speed 0.5 a step happens
// on every second tick, at 2.5 the ticks run 2, 3, 2, 3 steps, and at 3600 one tick simulates an
// hour.
void SimulatedMac::onTick() {
    std::lock_guard lock(mutex_);
    speedCarry_ += speed_;
    while (speedCarry_ >= 1.0) {
        speedCarry_ -= 1.0;
        stepOneSecond();
    }
}

// Advances the model at once, independently of the speed, in whole steps: 2.5 seconds runs two
// steps and the rest is dropped. The lock is held throughout, so other threads see the machine
// only before or after the whole stretch.
void SimulatedMac::runFor(double seconds) {
    std::lock_guard lock(mutex_);
    // The small tolerance keeps a duration that rounding left just below a whole number from
    // losing its last step.
    for (double s = 0; s + 1.0 <= seconds + 1e-9; s += 1.0)
        stepOneSecond();
}

// The true charge, which the charger, the limits and the wear go by. What clients read comes from
// reportedPercentLocked and can differ once the gauge drifts or jumps.
double SimulatedMac::percentLocked() const {
    return fullChargeCapacityMah_ > 0 ? chargeMah_ / fullChargeCapacityMah_ * 100.0 : 0.0;
}

// The capacity the fuel gauge believes in. A positive drift makes it too small: with 5000 mAh real
// and a drift of 10 it is 4500.
double SimulatedMac::gaugeCapacityMahLocked() const {
    return fullChargeCapacityMah_ * (1.0 - gaugeDriftPercent_ / 100.0);
}

// Divides the real charge by the gauge's capacity and adds the jump: 2250 mAh of a real 5000 is 45
// %, but with a drift of 10 it reads 2250 / 4500 = 50 %, and a jump of -3 makes that 47 %. The
// clamp hides what lies beyond 0 or 100; the offset itself is kept in full.
double SimulatedMac::reportedPercentLocked() const {
    const double gauge = gaugeCapacityMahLocked();
    const double percent = gauge > 0 ? chargeMah_ / gauge * 100.0 : 0.0;
    return std::clamp(percent + gaugeOffsetPoints_, 0.0, 100.0);
}

// A three-cell pack: 10.2 V empty to 12.6 V full at rest, plus the drop or rise over its
// internal resistance under current.
double SimulatedMac::voltageMvLocked() const {
    // Rests on the true charge, so gauge faults do not move the voltage. The current is signed and
    // adds 0.08 mV per mA: 3000 mA of charging raises it by 240 mV, discharging lowers it.
    const double soc = std::clamp(percentLocked() / 100.0, 0.0, 1.0);
    return 10200.0 + 2400.0 * soc + currentMa_ * 0.08;
}

// First byte of a key, or the fallback when the machine lacks it. It does not consult
// missingKeys_, so a key hidden from clients keeps acting on the battery with its last value.
std::uint8_t SimulatedMac::smcByteLocked(const char* key, std::uint8_t fallback) const {
    auto it = smcKeys_.find(QString::fromLatin1(key));
    return it == smcKeys_.end() || it->second.bytes.isEmpty() ? fallback : std::uint8_t(it->second.bytes[0]);
}

// The lowest of the SMC's limits (BCLM, CHLS where the firmware has it) and macOS's own limit
// while macOS is not overriding it. 100 means no limit.
int SimulatedMac::hardwareLimitLocked() const {
    int limit = 100;
    // Values of 0 and of 100 or more are taken as no limit, and the smallest of the rest wins:
    // BCLM at 80 with a native limit of 85 gives 80.
    auto apply = [&limit](int value) {
        if (value >= 1 && value < 100)
            limit = std::min(limit, value);
    };
    apply(smcByteLocked("BCLM", 100));
    if (profile_.hasCHLS)
        apply(smcByteLocked("CHLS", 100));
    // macOS gives up its own limit when charging to full was asked for, or when a reason other
    // than the manual limit stands in the list. The SMC's limits stay in force either way.
    const bool overridden =
        native_.noChargeToFull || std::any_of(native_.reasons.begin(), native_.reasons.end(),
                                              [](const QString& r) { return r != QLatin1String("manualChargeLimit"); });
    // Capped at 99 because apply ignores 100 and above: a limit of 95 with a creep of 10 would be
    // 105 and so no limit at all, instead of charging to 99.
    if (profile_.hasNativeChargeLimit() && !overridden && native_.limit < 100)
        apply(std::min(99, native_.limit + nativeCreep_));
    return limit;
}

// True when a key holds charging back while the adapter still feeds the machine; the battery then
// rests at zero current, unlike with inflow disabled, where it drains. Either generation of keys
// is enough: first byte 1 in a four-byte CHTE, or 2 in CH0B or CH0C.
bool SimulatedMac::inhibitedLocked() const {
    if (profile_.chteSize == 4) {
        auto it = smcKeys_.find(QStringLiteral("CHTE"));
        if (it != smcKeys_.end() && it->second.bytes.size() == 4 && it->second.bytes[0] == 1)
            return true;
    }
    return smcByteLocked("CH0B", 0) == 2 || smcByteLocked("CH0C", 0) == 2;
}

// True when the machine runs from the battery although the adapter is attached. The injected fault
// makes only the assertions ineffective; CH0I is tested first and works regardless.
bool SimulatedMac::inflowDisabledLocked() const {
    if (profile_.hasCH0I && smcByteLocked("CH0I", 0) == 1)
        return true;
    if (disableInflowIgnored_)
        return false;
    // An assertion held at level 0 exists but has no effect, so the level is tested as well as the
    // type.
    return std::any_of(assertions_.begin(), assertions_.end(), [](const auto& entry) {
        return entry.second.type == QLatin1String("DisableInflow") && entry.second.level > 0;
    });
}

// Positive while charging, negative while the battery powers the machine.
double SimulatedMac::chargeCurrentMaLocked() const {
    if (!profile_.hasBattery)
        return 0;
    const double load = asleep_ ? kSleepLoadWatts : systemLoadWatts_;
    // The resting voltage, without the rise or drop under current that voltageMvLocked adds, since
    // that would need the very current being computed here.
    const double volts = 10.2 + 2.4 * std::clamp(percentLocked() / 100.0, 0.0, 1.0);
    // Watts over volts gives amperes: 10 W at half charge is 10 / 11.4, so about -877 mA.
    const double discharge = -load / volts * 1000.0;
    if (!adapterAttached_ || inflowDisabledLocked())
        return chargeMah_ > 0 ? discharge : 0;
    const double percent = percentLocked();
    // An adapter too weak for the load drains the battery by the difference.
    if (adapterWatts_ < load)
        return chargeMah_ > 0 ? -(load - adapterWatts_) / volts * 1000.0 : 0;
    // The tolerance treats a charge that rounding left a hair below the limit as having reached
    // it; otherwise the charger would switch on and off there. A battery above its limit is not
    // drained, it merely gets no current.
    if (inhibitedLocked() || percent + 1e-9 >= hardwareLimitLocked() || percent + 1e-9 >= 100.0)
        return 0;
    // The smaller of what the adapter can spare and what the pack accepts. With 96 W, a load of 10
    // W and a half-full 5000 mAh pack, the adapter could give about 6790 mA, so the pack's 3000 mA
    // decides.
    double current = std::min((adapterWatts_ - load) * kChargerEfficiency / volts * 1000.0,
                              kMaxChargeRateC * fullChargeCapacityMah_);
    // At 90 % the factor is 1 - 0.85 * 10 / 20 = 0.575, so 3000 mA becomes 1725 mA.
    if (percent > kTaperStartPercent)
        current *= 1.0 - (1.0 - kTaperFloor) * (percent - kTaperStartPercent) / (100.0 - kTaperStartPercent);
    return current;
}

// One simulated second of the battery: current, charge, wear, gauge, temperature, then the
// announcement. A machine without a battery only has its clock advanced.
void SimulatedMac::stepOneSecond() {
    simulatedSeconds_ += 1.0;
    if (!profile_.hasBattery)
        return;
    // Read before the charge moves, so the check for overshooting below uses the limit that the
    // current was computed with.
    const int limit = hardwareLimitLocked();
    currentMa_ = chargeCurrentMaLocked();
    const double before = percentLocked();
    // A current in mA flowing for one second moves a 3600th of it in mAh. The clamp ends charging
    // at the full capacity and draining at zero.
    chargeMah_ = std::clamp(chargeMah_ + currentMa_ / 3600.0, 0.0, fullChargeCapacityMah_);
    // The charger stops at the limit rather than stepping over it.
    if (currentMa_ > 0 && before < limit && percentLocked() > limit)
        chargeMah_ = fullChargeCapacityMah_ * limit / 100.0;
    // Only discharge counts towards a cycle, summed over any number of partial drains: two drains
    // of half the capacity make one cycle, with charging in between or not.
    if (currentMa_ < 0) {
        dischargedSinceCycleMah_ += -currentMa_ / 3600.0;
        if (dischargedSinceCycleMah_ >= fullChargeCapacityMah_) {
            // The surplus is carried over into the next cycle rather than dropped.
            dischargedSinceCycleMah_ -= fullChargeCapacityMah_;
            ++cycleCount_;
            // Wear stops at half the design capacity. For a design of 5000 mAh a cycle costs 1 mAh
            // and the floor is 2500.
            const double floor = profile_.designCapacityMah * 0.5;
            const double worn = fullChargeCapacityMah_ - profile_.designCapacityMah * kWearPerCycle;
            // Scales the charge with the capacity, so the percentage does not jump at the end of a
            // cycle. This has to happen before the next line overwrites the old capacity it
            // divides by.
            chargeMah_ *= std::max(floor, worn) / fullChargeCapacityMah_;
            fullChargeCapacityMah_ = std::max(floor, worn);
        }
    }
    // Remembers how deep the battery went since its last full charge, for the relearning below.
    lowestSinceFull_ = std::min(lowestSinceFull_, percentLocked());
    // A truly full battery puts the gauge's jump right at once, but its drift only if the charge
    // had been below 10 % since the last time it was full. Going from 15 % to full leaves the
    // drift, going from 5 % to full clears it.
    if (percentLocked() >= 100.0 - 1e-9) {
        gaugeOffsetPoints_ = 0;
        if (lowestSinceFull_ < kRelearnBelowPercent)
            gaugeDriftPercent_ = 0;
        lowestSinceFull_ = 100;
    }
    // Degrees above ambient that the present current and load would lead to: 3000 mA and 10 W give
    // 3.6 + 1.5, so the battery moves towards 32.1 °C. The absolute value makes charging and
    // discharging warm it alike.
    const double heat = std::abs(currentMa_) * 0.0012 + (asleep_ ? 0.0 : systemLoadWatts_ * 0.15);
    temperatureC_ += (kAmbientC + heat - temperatureC_) / kThermalTimeConstantS;
    currentMa_ = chargeCurrentMaLocked();
    announcePowerChangeLocked();
}

// What counts as a visible change: the whole percent, charging or not, the adapter, and full or
// not. A change of current or temperature alone is therefore not announced.
SimulatedMac::PowerSummary SimulatedMac::summaryLocked() const {
    if (!profile_.hasBattery)
        return {};
    // Rounds down after adding a tiny amount, so a charge stopped at 80 % that is stored as
    // 79.9999999999 still shows 80.
    return PowerSummary{true, int(std::floor(reportedPercentLocked() + 1e-9)), currentMa_ > 0, adapterAttached_,
                        reportedPercentLocked() >= 100.0 - 1e-9};
}

// To be called after a change to anything the current depends on. It refreshes currentMa_, which
// the readers use without recomputing it, so it matters even when no event follows.
void SimulatedMac::announcePowerChangeLocked() {
    currentMa_ = chargeCurrentMaLocked();
    const PowerSummary now = summaryLocked();
    if (now == lastSummary_)
        return;
    // Stored before the event goes out, so a listener whose call leads back here compares with the
    // new summary and does not announce the same change twice.
    lastSummary_ = now;
    emitLocked(QStringLiteral("powerSources"));
}

// Calls the listeners in the order they were added, on the calling thread and with mutex_ held, so
// a slow listener holds up the whole machine.
void SimulatedMac::emitLocked(const QString& name, QJsonObject body) {
    const MachineEvent event{name, std::move(body)};
    for (const auto& [token, listener] : listeners_)
        listener(event);
}

// --- the person at the machine -------------------------------------------------------------

void SimulatedMac::setAdapterAttached(bool attached, std::optional<double> watts) {
    std::lock_guard lock(mutex_);
    if (watts && *watts >= 1 && *watts <= 500)
        adapterWatts_ = *watts;
    adapterAttached_ = attached;
    announcePowerChangeLocked();
}

// Sets the true charge. With a drifting or jumped gauge the clients read another figure.
bool SimulatedMac::setChargePercent(double percent) {
    if (!(percent >= 0 && percent <= 100))
        return false;
    std::lock_guard lock(mutex_);
    chargeMah_ = fullChargeCapacityMah_ * percent / 100.0;
    announcePowerChangeLocked();
    return true;
}

bool SimulatedMac::setSystemLoad(double watts) {
    if (!(watts >= 0 && watts <= 200))
        return false;
    std::lock_guard lock(mutex_);
    systemLoadWatts_ = watts;
    announcePowerChangeLocked();
    return true;
}

// Accepts any number and sends an event even when the state is unchanged; stateJson names 0 to 3
// and shows others as the number.
void SimulatedMac::setThermalState(int state) {
    std::lock_guard lock(mutex_);
    thermalState_ = state;
    emitLocked(QStringLiteral("thermalState"), QJsonObject{{"state", state}});
}

int SimulatedMac::thermalState() const {
    std::lock_guard lock(mutex_);
    return thermalState_;
}

void SimulatedMac::setConsoleUser(const QString& user) {
    std::lock_guard lock(mutex_);
    if (consoleUser_ == user)
        return;
    consoleUser_ = user;
    // An empty name means nobody is logged in, and listeners get that as null rather than as an
    // empty string.
    emitLocked(QStringLiteral("consoleUser"), QJsonObject{{"user", user.isEmpty() ? QJsonValue() : QJsonValue(user)}});
}

std::optional<QString> SimulatedMac::consoleUser() const {
    std::lock_guard lock(mutex_);
    return consoleUser_.isEmpty() ? std::nullopt : std::optional<QString>(consoleUser_);
}

// Turns on the copying of preferences to files under this folder; an empty folder turns it off.
// The path is made absolute now, so a later change of working directory does not move it.
void SimulatedMac::setUsersFolder(const QString& folder) {
    std::lock_guard lock(mutex_);
    usersFolder_ = folder.isEmpty() ? QString() : QDir::cleanPath(QDir(folder).absolutePath());
}

std::optional<QString> SimulatedMac::userHome(const QString& user) const {
    std::lock_guard lock(mutex_);
    return userHomeLocked(user);
}

// Gives the folder's path whether or not it exists. The name must be 1 to 32 characters without a
// slash and may not begin with a dot, so names such as ".." cannot lead out of the users folder.
std::optional<QString> SimulatedMac::userHomeLocked(const QString& user) const {
    static const QRegularExpression accountName(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9._-]{0,31}$"));
    if (usersFolder_.isEmpty() || !accountName.match(user).hasMatch())
        return std::nullopt;
    return usersFolder_ + QLatin1Char('/') + user;
}

// Writes the user's domain as the preferences daemon would: the whole file replaced at once.
void SimulatedMac::saveDomainLocked(const QString& user, const QString& domain) const {
    // Parts separated by single dots, none of them empty, so "com.example.app" fits while a slash
    // or ".." does not.
    static const QRegularExpression domainName(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9_-]*(\\.[A-Za-z0-9_-]+)*$"));
    const std::optional<QString> home = userHomeLocked(user);
    if (!home || domain.size() > 200 || !domainName.match(domain).hasMatch())
        return;
    const QString folder = *home + QStringLiteral("/Library/Preferences");
    if (!QDir().mkpath(folder))
        return;
    // The content is JSON although the name ends in .plist, so a reader has to parse it as such.
    const QByteArray contents = QJsonDocument(defaults_.value(user).value(domain)).toJson();
    fs::writeAtomically(folder + QLatin1Char('/') + domain + QStringLiteral(".plist"), contents, 0644);
}

void SimulatedMac::setBatteryHealthCondition(const QString& condition) {
    std::lock_guard lock(mutex_);
    healthCondition_ = condition;
    // Sent directly, since the condition is not part of the summary and announcePowerChangeLocked
    // would see no change.
    emitLocked(QStringLiteral("powerSources"));
}

void SimulatedMac::setCalibrationStatus(int status) {
    std::lock_guard lock(mutex_);
    calibrationStatus_ = status;
}

bool SimulatedMac::setCycleCount(int cycles) {
    if (cycles < 0 || cycles > 100000)
        return false;
    std::lock_guard lock(mutex_);
    cycleCount_ = cycles;
    return true;
}

bool SimulatedMac::setFullChargeCapacity(int mah) {
    std::lock_guard lock(mutex_);
    // The upper bound comes from the model: a design of 5000 mAh allows up to 6000.
    if (mah < 100 || mah > profile_.designCapacityMah * 1.2)
        return false;
    // The percentage is taken before the capacity changes and the charge is scaled to match: 2500
    // of 5000 mAh becomes 2000 of 4000, still 50 %.
    const double percent = percentLocked();
    fullChargeCapacityMah_ = mah;
    chargeMah_ = mah * percent / 100.0;
    return true;
}

// The drift lasts until a full charge that follows a deep discharge; see stepOneSecond.
bool SimulatedMac::setGaugeDrift(double percent) {
    if (!(percent >= -20 && percent <= 20))
        return false;
    std::lock_guard lock(mutex_);
    gaugeDriftPercent_ = percent;
    announcePowerChangeLocked();
    return true;
}

bool SimulatedMac::gaugeJump(double points) {
    if (!(points >= -100 && points <= 100))
        return false;
    std::lock_guard lock(mutex_);
    // Jumps add up: two of 5 points make 10. They last until the battery is next truly full.
    gaugeOffsetPoints_ += points;
    announcePowerChangeLocked();
    return true;
}

// Starts a sleep and returns without waiting for it. Registered clients are told first, and the
// machine sleeps once the last of them has answered, or when the timeout runs out. False means it
// already sleeps or is about to.
bool SimulatedMac::requestSleep() {
    std::lock_guard lock(mutex_);
    if (asleep_ || sleepPending_)
        return false;
    sleepPending_ = true;
    // A new number for each sleep or wake lets allowPowerChange tell an answer to this message
    // from a late answer to an earlier one.
    ++powerArgument_;
    pendingAcks_.clear();
    // Filled before the message is sent, so an answer that a listener gives from within its call
    // is counted.
    for (const auto& [registration, session] : registrations_)
        pendingAcks_.insert(registration);
    emitLocked(QStringLiteral("systemPower"),
               QJsonObject{{"message", double(kMessageSystemWillSleep)}, {"argument", double(powerArgument_)}});
    // With nobody left to wait for, which includes having no registrations at all, the machine
    // sleeps at once.
    if (pendingAcks_.isEmpty()) {
        enterSleepLocked();
    } else {
        sleepTimeout_ = scheduler_.postAfter(kSleepAckTimeout, [this] {
            std::lock_guard inner(mutex_);
            // The timer may already be waiting for the lock when a wake or the last answer cancels
            // it, so the state is checked again here.
            if (sleepPending_)
                enterSleepLocked();
        });
    }
    return true;
}

// The end of each way into sleep: last answer, timeout, or a client that went away. The
// announcement is needed because the load falls to the sleep load, which can change the current.
void SimulatedMac::enterSleepLocked() {
    sleepTimeout_.cancel();
    sleepPending_ = false;
    pendingAcks_.clear();
    asleep_ = true;
    announcePowerChangeLocked();
}

// Also calls off a sleep that is still waiting for answers; the two messages are sent in that case
// as well. False means the machine was already awake with no sleep pending.
bool SimulatedMac::wake() {
    std::lock_guard lock(mutex_);
    if (!asleep_ && !sleepPending_)
        return false;
    sleepTimeout_.cancel();
    sleepPending_ = false;
    pendingAcks_.clear();
    // Cleared before the messages go out, so listeners that ask find the machine awake. Both
    // messages carry the same argument, as they belong to one wake.
    asleep_ = false;
    ++powerArgument_;
    emitLocked(QStringLiteral("systemPower"),
               QJsonObject{{"message", double(kMessageSystemWillPowerOn)}, {"argument", double(powerArgument_)}});
    emitLocked(QStringLiteral("systemPower"),
               QJsonObject{{"message", double(kMessageSystemHasPoweredOn)}, {"argument", double(powerArgument_)}});
    announcePowerChangeLocked();
    return true;
}

bool SimulatedMac::isAsleep() const {
    std::lock_guard lock(mutex_);
    return asleep_;
}

// A client that registers while a sleep is pending was not told of it, and is not waited for
// either; it takes part from the next one.
std::uint32_t SimulatedMac::registerForSystemPower(SessionId session) {
    std::lock_guard lock(mutex_);
    const std::uint32_t registration = nextRegistration_++;
    registrations_[registration] = session;
    return registration;
}

void SimulatedMac::allowPowerChange(std::uint32_t registration, std::int64_t argument) {
    std::lock_guard lock(mutex_);
    // An answer counts only for the sleep now pending. If sleep 7 was called off by wake 8 and
    // sleep 9 is pending, an answer with argument 7 is ignored.
    if (!sleepPending_ || argument != powerArgument_)
        return;
    pendingAcks_.remove(registration);
    if (pendingAcks_.isEmpty())
        enterSleepLocked();
}

// --- SMC -------------------------------------------------------------------------------------

IOReturn SimulatedMac::smcGateLocked(SessionId session) {
    // The injected faults that apply to an SMC call, in order of precedence. Call it exactly once
    // per SMC operation, since it uses up one of the counted failures; a call refused for a lost
    // connection or missing privilege does not.
    if (lostSmcConnections_.contains(session))
        return kIOReturnNoDevice;
    if (notPrivileged_)
        return kIOReturnNotPrivileged;
    if (exclusiveCallsLeft_ > 0) {
        --exclusiveCallsLeft_;
        return kIOReturnExclusiveAccess;
    }
    return kIOReturnSuccess;
}

// Looks a key up as a client sees it: a key marked missing is not found although its value is
// still stored, and comes back unchanged when the mark is removed.
const SimulatedMac::SmcKeyValue* SimulatedMac::smcKeyLocked(std::uint32_t key) const {
    const QString name = smc::decodeKey(key);
    if (key == 0 || missingKeys_.contains(name))
        return nullptr;
    auto it = smcKeys_.find(name);
    return it == smcKeys_.end() ? nullptr : &it->second;
}

SimulatedMac::SmcKeyValue* SimulatedMac::smcKeyLocked(std::uint32_t key) {
    // Reuses the const lookup so both follow the same rules; the cast is valid because this
    // overload is only called on a machine that is not const.
    return const_cast<SmcKeyValue*>(std::as_const(*this).smcKeyLocked(key));
}

// Opening again is how a client recovers from a dropped connection. Opening does not use up the
// counted exclusive-access failures, which are left for the calls that follow.
IOReturn SimulatedMac::smcOpen(SessionId session) {
    std::lock_guard lock(mutex_);
    if (serviceMissing_ || !profile_.hasSmcService)
        return kIOReturnNotFound;
    if (notPrivileged_)
        return kIOReturnNotPrivileged;
    lostSmcConnections_.erase(session);
    smcConnections_.insert(session);
    return kIOReturnSuccess;
}

// Gives the size and type of a key. The caller needs the size, because smcRead and smcWrite refuse
// a dataSize that differs from the key's.
IOReturn SimulatedMac::smcKeyInfo(std::uint32_t key, smc::KeyInfo& info, SessionId session) {
    std::lock_guard lock(mutex_);
    if (const IOReturn gate = smcGateLocked(session); gate != kIOReturnSuccess)
        return gate;
    const SmcKeyValue* value = smcKeyLocked(key);
    if (!value)
        return kIOReturnNotFound;
    info = smc::KeyInfo{std::uint32_t(value->bytes.size()), value->type, 0xD4};
    return kIOReturnSuccess;
}

IOReturn SimulatedMac::smcRead(std::uint32_t key, const smc::KeyInfo& info, smc::KeyBytes& bytes, SessionId session) {
    std::lock_guard lock(mutex_);
    // Cleared before the first check, so a failed read leaves zeros rather than the caller's old
    // bytes, and a short key is followed by zeros.
    bytes.fill(0);
    if (const IOReturn gate = smcGateLocked(session); gate != kIOReturnSuccess)
        return gate;
    const SmcKeyValue* value = smcKeyLocked(key);
    if (!value)
        return kIOReturnNotFound;
    if (info.dataSize != std::uint32_t(value->bytes.size()))
        return kIOReturnBadArgument;
    std::copy(value->bytes.begin(), value->bytes.end(), bytes.begin());
    return kIOReturnSuccess;
}

IOReturn SimulatedMac::smcWrite(std::uint32_t key, const smc::KeyInfo& info, const smc::KeyBytes& bytes,
                                SessionId session) {
    std::lock_guard lock(mutex_);
    // Taken before the checks because refused writes are logged too. The length is cut to the
    // buffer so that an oversized dataSize does not read past it; the comparison below uses the
    // uncut size and still refuses it.
    const QByteArray written(reinterpret_cast<const char*>(bytes.data()),
                             int(std::min<std::uint32_t>(info.dataSize, std::uint32_t(bytes.size()))));
    IOReturn status = smcGateLocked(session);
    if (status == kIOReturnSuccess) {
        SmcKeyValue* value = smcKeyLocked(key);
        if (!value)
            status = kIOReturnNotFound;
        else if (info.dataSize != std::uint32_t(value->bytes.size()))
            status = kIOReturnBadArgument;
        else
            value->bytes = written;
    }
    // Records the outcome with the attempt, so the log also shows writes that a fault or a wrong
    // size turned down.
    smcWrites_.append(SmcWriteRecord{smc::decodeKey(key), written, status, simulatedSeconds_});
    // Bound the record so a long demo does not grow without end.
    if (smcWrites_.size() > 10000)
        smcWrites_.remove(0, smcWrites_.size() - 10000);
    // A key may have changed a limit or stopped charging, so the current is recomputed at once
    // instead of at the next step.
    if (status == kIOReturnSuccess)
        announcePowerChangeLocked();
    return status;
}

// Sets a key from the control side: past the injected faults and without an entry in the write
// log. It works on a key marked missing too, but does not create one or change its size.
bool SimulatedMac::setSmcValue(const QString& key, const QByteArray& bytes) {
    std::lock_guard lock(mutex_);
    auto it = smcKeys_.find(key);
    if (it == smcKeys_.end() || it->second.bytes.size() != bytes.size())
        return false;
    it->second.bytes = bytes;
    announcePowerChangeLocked();
    return true;
}

WallTime SimulatedMac::wallNow() const {
    return scheduler_.wallNow();
}

QByteArray SimulatedMac::smcValue(const QString& key) const {
    std::lock_guard lock(mutex_);
    auto it = smcKeys_.find(key);
    return it == smcKeys_.end() ? QByteArray() : it->second.bytes;
}

QList<SmcWriteRecord> SimulatedMac::smcWriteLog() const {
    std::lock_guard lock(mutex_);
    return smcWrites_;
}

// Empties the record only; the keys keep the values that were written.
void SimulatedMac::clearSmcWriteLog() {
    std::lock_guard lock(mutex_);
    smcWrites_.clear();
}

// Replaces the number still outstanding rather than adding to it; a negative number counts as 0.
void SimulatedMac::failNextSmcCallsWithExclusiveAccess(int calls) {
    std::lock_guard lock(mutex_);
    exclusiveCallsLeft_ = std::max(0, calls);
}

void SimulatedMac::setSmcNotPrivileged(bool on) {
    std::lock_guard lock(mutex_);
    notPrivileged_ = on;
}

void SimulatedMac::setSmcKeyMissing(const QString& key, bool missing) {
    std::lock_guard lock(mutex_);
    if (missing)
        missingKeys_.insert(key);
    else
        missingKeys_.remove(key);
}

void SimulatedMac::setSmcServiceMissing(bool missing) {
    std::lock_guard lock(mutex_);
    serviceMissing_ = missing;
}

// Cuts off the open connections and returns how many there were. Their sessions get
// kIOReturnNoDevice until they open again or close.
int SimulatedMac::dropSmcConnections() {
    std::lock_guard lock(mutex_);
    // Counted before the merge, which moves the entries out of the set.
    const int dropped = int(smcConnections_.size());
    lostSmcConnections_.merge(smcConnections_);
    smcConnections_.clear();
    return dropped;
}

void SimulatedMac::setDisableInflowIgnored(bool ignored) {
    std::lock_guard lock(mutex_);
    disableInflowIgnored_ = ignored;
    announcePowerChangeLocked();
}

// How many points above its own limit macOS lets the battery charge: a limit of 80 with a creep of
// 3 stops at 83.
bool SimulatedMac::setNativeLimitCreep(int points) {
    if (points < 0 || points > 10)
        return false;
    std::lock_guard lock(mutex_);
    nativeCreep_ = points;
    announcePowerChangeLocked();
    return true;
}

// Withdraws the faults that are switched on from outside. Dropped connections stay dropped, so
// their clients still have to open again.
void SimulatedMac::clearFaults() {
    std::lock_guard lock(mutex_);
    disableInflowIgnored_ = false;
    nativeCreep_ = 0;
    exclusiveCallsLeft_ = 0;
    notPrivileged_ = false;
    serviceMissing_ = false;
    missingKeys_.clear();
}

// --- power sources and registry ---------------------------------------------------------------

int SimulatedMac::timeToFullLocked() const {
    if (currentMa_ <= 0)
        return 0;
    return int(std::ceil((fullChargeCapacityMah_ - chargeMah_) / currentMa_ * 60.0));
}

// Minutes until the real charge is used up at the present current; 0 unless the battery is
// discharging.
int SimulatedMac::timeToEmptyLocked() const {
    if (currentMa_ >= 0)
        return 0;
    return int(std::ceil(chargeMah_ / -currentMa_ * 60.0));
}

QList<QVariantMap> SimulatedMac::powerSourceDescriptions() const {
    std::lock_guard lock(mutex_);
    if (!profile_.hasBattery)
        return {};
    // Same rounding as in summaryLocked, so the figure read after an event is the one that caused
    // it.
    const int percent = int(std::floor(reportedPercentLocked() + 1e-9));
    QVariantMap battery{
        {"Type", "InternalBattery"},
        {"Name", "InternalBattery-0"},
        {"Transport Type", "Internal"},
        {"Power Source ID", 4390979},
        {"Is Present", true},
        {"Is Charging", currentMa_ > 0},
        {"Is Charged", percent >= 100},
        {"Power Source State", adapterAttached_ ? "AC Power" : "Battery Power"},
        {"Current Capacity", percent},
        {"Max Capacity", 100},
        {"Time to Full Charge", timeToFullLocked()},
        {"Time to Empty", timeToEmptyLocked()},
        {"BatteryHealth", healthCondition_.isEmpty() ? "Good" : "Fair"},
    };
    if (!healthCondition_.isEmpty())
        battery.insert("BatteryHealthCondition", healthCondition_);
    return {battery};
}

// Both class names give the same battery; another class, or a machine without a battery, gives
// nothing.
std::optional<QVariantMap> SimulatedMac::registryProperties(const QString& serviceClass) const {
    std::lock_guard lock(mutex_);
    if (!profile_.hasBattery ||
        (serviceClass != QLatin1String("IOPMPowerSource") && serviceClass != QLatin1String("AppleSmartBattery")))
        return std::nullopt;
    // An unset arm64 counts as Intel, which decides the unit of two of the capacities below.
    const bool appleSilicon = profile_.arm64.value_or(0) == 1;
    // The gauge's figures: what the battery reports, not what it holds.
    const int rawMax = int(std::lround(gaugeCapacityMahLocked()));
    // Derived from the reported percentage, so a jump of the gauge shows here as well: 47 % of a
    // gauge capacity of 4500 mAh is 2115.
    const int rawCurrent = int(std::lround(reportedPercentLocked() / 100.0 * gaugeCapacityMahLocked()));
    const int percent = int(std::floor(reportedPercentLocked() + 1e-9));
    QVariantMap properties{
        {"ExternalConnected", adapterAttached_},
        {"IsCharging", currentMa_ > 0},
        {"FullyCharged", percent >= 100},
        {"Amperage", int(std::lround(currentMa_))},
        {"InstantAmperage", int(std::lround(currentMa_))},
        {"Voltage", int(std::lround(voltageMvLocked()))},
        {"CycleCount", cycleCount_},
        {"DesignCapacity", profile_.designCapacityMah},
        {"AppleRawMaxCapacity", rawMax},
        {"AppleRawCurrentCapacity", rawCurrent},
        {"NominalChargeCapacity", rawMax},
        // Apple silicon reports the capacities in percent, Intel Macs in mAh.
        {"CurrentCapacity", appleSilicon ? percent : rawCurrent},
        {"MaxCapacity", appleSilicon ? 100 : rawMax},
        {"Temperature", int(std::lround((temperatureC_ + kKelvinOffset) * 10.0))},
        {"CalibrationStatus", calibrationStatus_},
        {"TimeRemaining", currentMa_ > 0 ? timeToFullLocked() : timeToEmptyLocked()},
        // What the system draws as the machine measures it, in mW, whatever feeds it.
        {"PowerTelemetryData",
         QVariantMap{{"SystemLoad", int(std::lround((asleep_ ? kSleepLoadWatts : systemLoadWatts_) * 1000.0))}}},
    };
    // The adapter's details are absent while it is unplugged, although its wattage is remembered.
    if (adapterAttached_) {
        properties.insert(
            "AdapterDetails",
            QVariantMap{{"Watts", int(std::lround(adapterWatts_))},
                        {"Name", QStringLiteral("%1W USB-C Power Adapter").arg(int(std::lround(adapterWatts_)))},
                        {"IsWireless", false}});
    }
    return properties;
}

// --- sessions and assertions -----------------------------------------------------------------

SimulatedMac::SessionId SimulatedMac::openSession(const ClientInfo& client) {
    std::lock_guard lock(mutex_);
    const SessionId id = nextSession_++;
    sessions_[id] = client;
    return id;
}

// Takes back whatever the session still holds, as the system does for a process that dies, so a
// client that ends without tidying up leaves no assertion or pending answer behind.
void SimulatedMac::closeSession(SessionId session) {
    std::lock_guard lock(mutex_);
    radio_.closeSession(session);
    sessions_.erase(session);
    smcConnections_.erase(session);
    lostSmcConnections_.erase(session);
    bool released = false;
    // erase returns the next entry, so the loop only advances by itself when it keeps one.
    for (auto it = assertions_.begin(); it != assertions_.end();) {
        if (it->second.owner == session) {
            it = assertions_.erase(it);
            released = true;
        } else {
            ++it;
        }
    }
    for (auto it = registrations_.begin(); it != registrations_.end();) {
        if (it->second == session) {
            // A client that has gone can no longer answer a pending sleep, so it is taken off the
            // list before its registration is removed.
            pendingAcks_.remove(it->first);
            it = registrations_.erase(it);
        } else {
            ++it;
        }
    }
    // If it was the last one being waited for, the sleep goes ahead now instead of at the timeout.
    if (sleepPending_ && pendingAcks_.isEmpty())
        enterSleepLocked();
    // A released DisableInflow may let the adapter feed the machine again.
    if (released)
        announcePowerChangeLocked();
}

// The holder, when given, is the process shown for the assertion; without one it is the owner's
// client. The owner remains the session that may release it and whose closing ends it.
IOReturn SimulatedMac::createAssertion(SessionId owner, const QString& type, const QString& name, int level,
                                       std::uint32_t& id, const std::optional<ClientInfo>& holder) {
    std::lock_guard lock(mutex_);
    // 0 marks a failed call; a valid id is set only once the arguments have passed.
    id = 0;
    if (!knownAssertionTypes().contains(type) || name.isEmpty() || name.size() > 128 || (level != 0 && level != 255))
        return kIOReturnBadArgument;
    ClientInfo client;
    if (holder)
        client = *holder;
    else if (auto it = sessions_.find(owner); it != sessions_.end())
        client = it->second;
    else
        return kIOReturnBadArgument;
    id = nextAssertionId_++;
    assertions_[id] = PowerAssertion{id, type, name, level, client.pid, client.processName, simulatedSeconds_, owner};
    announcePowerChangeLocked();
    return kIOReturnSuccess;
}

IOReturn SimulatedMac::releaseAssertion(SessionId owner, std::uint32_t id) {
    std::lock_guard lock(mutex_);
    auto it = assertions_.find(id);
    // An assertion of another session gets the same answer as an unknown id, and is left alone.
    if (it == assertions_.end() || it->second.owner != owner)
        return kIOReturnNotFound;
    assertions_.erase(it);
    announcePowerChangeLocked();
    return kIOReturnSuccess;
}

QList<PowerAssertion> SimulatedMac::assertions() const {
    std::lock_guard lock(mutex_);
    QList<PowerAssertion> list;
    for (const auto& [id, assertion] : assertions_)
        list.append(assertion);
    return list;
}

// --- macOS's own settings ---------------------------------------------------------------------

NativeLimitState SimulatedMac::nativeLimit() const {
    std::lock_guard lock(mutex_);
    return native_;
}

// Sets macOS's own limit, from 1 to 100 and only where the model has one. 100 turns it off and
// takes the manual reason out of the list.
bool SimulatedMac::setNativeLimit(int limit) {
    std::lock_guard lock(mutex_);
    if (!profile_.hasNativeChargeLimit() || limit < 1 || limit > 100)
        return false;
    native_.limit = limit;
    // Removed before it is put back, so setting 80 and then 85 leaves the reason in the list once.
    // Overriding reasons stay, and go on suspending the limit.
    native_.reasons.removeAll(QStringLiteral("manualChargeLimit"));
    if (limit < 100)
        native_.reasons.prepend(QStringLiteral("manualChargeLimit"));
    emitLocked(QStringLiteral("distributedNotification"), QJsonObject{{"name", power::kPowerManagementPrefsChanged}});
    announcePowerChangeLocked();
    return true;
}

// Sets the limit the way the settings window would, from 80 to 100 and only with a user logged in,
// whose preferences also get the value. The two calls below lock mutex_ again, which therefore has
// to be recursive.
bool SimulatedMac::setBatterySettingsLimit(int limit) {
    std::lock_guard lock(mutex_);
    if (!profile_.hasNativeChargeLimit() || consoleUser_.isEmpty() || limit < 80 || limit > 100)
        return false;
    // Written before the limit is set, so a listener acting on the notification already finds the
    // new value in the preferences.
    writeDefault(consoleUser_, kBatteryUIDomain, kPriorLimitKey, limit);
    return setNativeLimit(limit);
}

// Replaces any earlier override and keeps the manual limit's own entry. An empty reason with
// noChargeToFull false ends the override, and the limit applies again.
void SimulatedMac::setNativeOverride(const QString& reason, bool noChargeToFull) {
    std::lock_guard lock(mutex_);
    native_.reasons.erase(std::remove_if(native_.reasons.begin(), native_.reasons.end(),
                                         [](const QString& r) { return r != QLatin1String("manualChargeLimit"); }),
                          native_.reasons.end());
    if (!reason.isEmpty())
        native_.reasons.append(reason);
    native_.noChargeToFull = noChargeToFull;
    announcePowerChangeLocked();
}

bool SimulatedMac::optimizedBatteryCharging() const {
    std::lock_guard lock(mutex_);
    return optimizedCharging_;
}

void SimulatedMac::setOptimizedBatteryCharging(bool on) {
    std::lock_guard lock(mutex_);
    optimizedCharging_ = on;
    emitLocked(QStringLiteral("distributedNotification"), QJsonObject{{"name", power::kPowerManagementPrefsChanged}});
}

// No value means that the model lacks this mode, which is different from the mode being off.
std::optional<bool> SimulatedMac::hardwareAppleMode() const {
    std::lock_guard lock(mutex_);
    return profile_.hasHardwareAppleMode() ? std::optional<bool>(hardwareAppleMode_) : std::nullopt;
}

bool SimulatedMac::setHardwareAppleMode(bool on) {
    std::lock_guard lock(mutex_);
    if (!profile_.hasHardwareAppleMode())
        return false;
    hardwareAppleMode_ = on;
    emitLocked(QStringLiteral("distributedNotification"), QJsonObject{{"name", power::kPowerManagementPrefsChanged}});
    return true;
}

// No value means the key is not there; a key stored as null is returned as a null value. An
// unknown user or domain reads as empty and is not created.
std::optional<QJsonValue> SimulatedMac::readDefault(const QString& user, const QString& domain,
                                                    const QString& key) const {
    std::lock_guard lock(mutex_);
    const QJsonObject values = defaults_.value(user).value(domain);
    return values.contains(key) ? std::optional<QJsonValue>(values.value(key)) : std::nullopt;
}

QJsonObject SimulatedMac::readDomain(const QString& user, const QString& domain) const {
    std::lock_guard lock(mutex_);
    return defaults_.value(user).value(domain);
}

void SimulatedMac::writeDefault(const QString& user, const QString& domain, const QString& key,
                                const QJsonValue& value) {
    std::lock_guard lock(mutex_);
    // Creates the user and the domain on their first write, then the whole domain is saved, not
    // just this key.
    defaults_[user][domain].insert(key, value);
    saveDomainLocked(user, domain);
}

bool SimulatedMac::deleteDefault(const QString& user, const QString& domain, const QString& key) {
    std::lock_guard lock(mutex_);
    // Uses find rather than the index operator, so deleting from an unknown user or domain does
    // not create it.
    auto users = defaults_.find(user);
    if (users == defaults_.end())
        return false;
    auto domains = users->find(domain);
    if (domains == users->end() || !domains->contains(key))
        return false;
    domains->remove(key);
    // Removing the last key leaves an empty domain, and its file is rewritten as an empty object
    // rather than deleted.
    saveDomainLocked(user, domain);
    return true;
}

// --- events and state -----------------------------------------------------------------------

int SimulatedMac::addListener(Listener listener) {
    std::lock_guard lock(mutex_);
    // Tokens count upwards and are not reused when a listener is removed, so an old token cannot
    // hit a newer listener.
    const int token = nextListener_++;
    listeners_.emplace_back(token, std::move(listener));
    return token;
}

// Listeners are called under the same lock, so when this returns to another thread the listener is
// not running and will not be called again. An unknown token changes nothing.
void SimulatedMac::removeListener(int token) {
    std::lock_guard lock(mutex_);
    listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                    [token](const auto& entry) { return entry.first == token; }),
                     listeners_.end());
}

// A snapshot for the control side, taken under one lock so its parts agree. It shows the truth
// beside what clients are told, such as the real charge next to the gauge's reading.
QJsonObject SimulatedMac::stateJson() const {
    std::lock_guard lock(mutex_);
    QJsonObject smc;
    for (const auto& [key, value] : smcKeys_) {
        // Left out as clients would see it; the names of the hidden keys appear under the faults
        // instead.
        if (!missingKeys_.contains(key))
            smc.insert(key, QString::fromLatin1(value.bytes.toHex(' ')));
    }
    QJsonArray assertionList;
    for (const auto& [id, a] : assertions_) {
        assertionList.append(QJsonObject{{"id", double(id)},
                                         {"type", a.type},
                                         {"name", a.name},
                                         {"level", a.level},
                                         {"pid", double(a.pid)},
                                         {"process", a.processName}});
    }
    QJsonArray missing;
    for (const QString& key : missingKeys_)
        missing.append(key);
    QJsonObject userDefaults;
    for (auto user = defaults_.begin(); user != defaults_.end(); ++user) {
        QJsonObject domains;
        for (auto domain = user->begin(); domain != user->end(); ++domain)
            domains.insert(domain.key(), domain.value());
        userDefaults.insert(user.key(), domains);
    }
    static const char* thermalNames[] = {"nominal", "fair", "serious", "critical"};
    // Figures are rounded for display only: the percentage to two decimals, by scaling with 100
    // and back, and the capacities to whole mAh.
    const QJsonObject battery{
        {"present", profile_.hasBattery},
        {"chargePercent", std::round(percentLocked() * 100.0) / 100.0},
        {"chargeMah", std::round(chargeMah_)},
        {"fullChargeCapacityMah", std::round(fullChargeCapacityMah_)},
        {"designCapacityMah", profile_.designCapacityMah},
        {"cycleCount", cycleCount_},
        {"voltageMv", std::round(voltageMvLocked())},
        {"amperageMa", std::round(currentMa_)},
        {"temperatureDeciKelvin", std::round((temperatureC_ + kKelvinOffset) * 10.0)},
        {"isCharging", currentMa_ > 0},
        {"hardwareLimit", hardwareLimitLocked()},
        {"chargeInhibited", inhibitedLocked()},
        {"inflowDisabled", inflowDisabledLocked()},
        // CH0I left at 1 goes on draining a plugged-in Mac after its owner has gone.
        {"forceDischarging", profile_.hasCH0I && smcByteLocked("CH0I", 0) == 1},
        {"healthCondition", healthCondition_.isEmpty() ? QJsonValue() : QJsonValue(healthCondition_)},
        {"calibrationStatus", calibrationStatus_},
        {"gauge", QJsonObject{{"reportedPercent", std::round(reportedPercentLocked() * 100.0) / 100.0},
                              {"maxCapacityMah", std::round(gaugeCapacityMahLocked())},
                              {"driftPercent", gaugeDriftPercent_},
                              {"jumpPoints", gaugeOffsetPoints_}}},
    };
    QJsonArray reasons;
    for (const QString& r : native_.reasons)
        reasons.append(r);
    return QJsonObject{
        {"profile", profile_.toJson()},
        {"speed", speed_},
        {"simulatedSeconds", simulatedSeconds_},
        {"battery", battery},
        {"adapter", QJsonObject{{"attached", adapterAttached_}, {"watts", adapterWatts_}}},
        {"systemLoadWatts", systemLoadWatts_},
        {"thermalState", thermalState_ >= 0 && thermalState_ <= 3 ? QJsonValue(thermalNames[thermalState_])
                                                                  : QJsonValue(thermalState_)},
        {"asleep", asleep_},
        {"sleepPending", sleepPending_},
        {"consoleUser", consoleUser_.isEmpty() ? QJsonValue() : QJsonValue(consoleUser_)},
        {"smc", smc},
        {"faults", QJsonObject{{"exclusiveAccessCalls", exclusiveCallsLeft_},
                               {"notPrivileged", notPrivileged_},
                               {"serviceMissing", serviceMissing_ || !profile_.hasSmcService},
                               {"missingKeys", missing},
                               {"lostSmcConnections", int(lostSmcConnections_.size())},
                               {"disableInflowIgnored", disableInflowIgnored_},
                               {"nativeLimitCreep", nativeCreep_}}},
        {"assertions", assertionList},
        {"nativeLimit", QJsonObject{{"supported", profile_.hasNativeChargeLimit()},
                                    {"limit", native_.limit},
                                    {"reasons", reasons},
                                    {"noChargeToFull", native_.noChargeToFull}}},
        {"optimizedBatteryCharging", optimizedCharging_},
        {"hardwareAppleMode", profile_.hasHardwareAppleMode() ? QJsonValue(hardwareAppleMode_) : QJsonValue()},
        {"defaults", userDefaults},
        {"bluetooth", radio_.stateJson()},
    };
}

} // namespace platform::simmac
