/*
 * Presents several battery clients as one user client. open() fills batteries_, and the other
 * calls work from that list: key info and open state come from its first entry, while reads and
 * limits also look at the rest for a disagreement. Writes and restores go through eachBattery(),
 * which leaves the reason for its first failure in lastFailure_. While the list is empty, key
 * calls, writes and restores answer kIOReturnNotOpen.
 */
#include "platform/smc/SystemBatteriesSmcClient.h"

#include <QFileInfo>

namespace platform::smc {

SystemBatteriesSmcClient::SystemBatteriesSmcClient(power::PowerSupplyClass supplies, QString originalsFile,
                                                   RechargeBand band, Log log)
    : supplies_(std::move(supplies)), originalsFile_(std::move(originalsFile)), band_(std::move(band)),
      log_(std::move(log)) {}

QString SystemBatteriesSmcClient::originalsFileOf(const QString& originalsFile, const QString& battery, bool first) {
    if (first || originalsFile.isEmpty())
        return originalsFile;
    // completeBaseName() keeps all up to the last dot, so "/d/a.b.json" with BAT1 gives
    // "/d/a.b-BAT1.json".
    const QFileInfo info(originalsFile);
    return info.path() + QLatin1Char('/') + info.completeBaseName() + QLatin1Char('-') + battery + QLatin1Char('.') +
           info.suffix();
}

IOReturn SystemBatteriesSmcClient::open() {
    batteries_.clear();
    lastFailure_.clear();
    std::vector<std::unique_ptr<PowerSupplySmcClient>> uncontrolled;
    const QList<power::PowerSupplyDevice> found = supplies_.batteries();
    for (qsizetype i = 0; i < found.size(); ++i) {
        // The plain file name goes by position in the found list, not by which battery opens
        // first. If the first one fails to open, the second still uses the file with its own name.
        auto client = std::make_unique<PowerSupplySmcClient>(
            supplies_, originalsFileOf(originalsFile_, found[i].name, i == 0), band_, log_, found[i].name);
        if (client->open() != kIOReturnSuccess)
            continue;
        (client->readsOnly() ? uncontrolled : batteries_).push_back(std::move(client));
    }
    // A battery without controls has nothing to hold; one is read where no battery has any.
    if (batteries_.empty() && !uncontrolled.empty())
        batteries_.push_back(std::move(uncontrolled.front()));
    return batteries_.empty() ? kIOReturnNotFound : kIOReturnSuccess;
}

void SystemBatteriesSmcClient::close() {
    // The clients stay in the list after closing, so isOpen() then reports what the first client
    // says.
    for (const auto& battery : batteries_)
        battery->close();
}

bool SystemBatteriesSmcClient::isOpen() const {
    return !batteries_.empty() && batteries_.front()->isOpen();
}

IOReturn SystemBatteriesSmcClient::keyInfo(std::uint32_t key, KeyInfo& info) {
    if (batteries_.empty())
        return kIOReturnNotOpen;
    return batteries_.front()->keyInfo(key, info);
}

IOReturn SystemBatteriesSmcClient::readBytes(std::uint32_t key, const KeyInfo& info, KeyBytes& bytes) {
    if (batteries_.empty())
        return kIOReturnNotOpen;
    const IOReturn status = batteries_.front()->readBytes(key, info, bytes);
    if (status != kIOReturnSuccess)
        return status;
    // A battery holding something else (another program's threshold on it) shows through.
    for (std::size_t i = 1; i < batteries_.size(); ++i) {
        // A later battery that cannot be read is skipped, so the status depends on the first
        // alone. With values 80, 80 and 60, the third battery's 60 is answered.
        KeyBytes other{};
        if (batteries_[i]->readBytes(key, info, other) == kIOReturnSuccess && other != bytes) {
            bytes = other;
            break;
        }
    }
    return kIOReturnSuccess;
}

IOReturn SystemBatteriesSmcClient::eachBattery(const std::function<IOReturn(PowerSupplySmcClient&)>& call) {
    if (batteries_.empty())
        return kIOReturnNotOpen;
    IOReturn first = kIOReturnSuccess;
    // Cleared on each run, so a reason never outlives the write or restore it belongs to.
    lastFailure_.clear();
    for (const auto& battery : batteries_) {
        const IOReturn status = call(*battery);
        if (status != kIOReturnSuccess && first == kIOReturnSuccess) {
            first = status;
            lastFailure_ = battery->lastFailureReason();
        }
    }
    return first;
}

IOReturn SystemBatteriesSmcClient::writeBytes(std::uint32_t key, const KeyInfo& info, const KeyBytes& bytes) {
    return eachBattery([&](PowerSupplySmcClient& battery) { return battery.writeBytes(key, info, bytes); });
}

IOReturn SystemBatteriesSmcClient::restoreOriginals() {
    return eachBattery([](PowerSupplySmcClient& battery) { return battery.restoreOriginals(); });
}

bool SystemBatteriesSmcClient::readsOnly() const {
    // The first client can answer for the list, because open() never puts a read-only client
    // beside one with controls.
    return !batteries_.empty() && batteries_.front()->readsOnly();
}

QString SystemBatteriesSmcClient::lastFailureReason() const {
    return lastFailure_;
}

std::optional<LimitInForce> SystemBatteriesSmcClient::limitInForce() const {
    std::optional<LimitInForce> first;
    for (const auto& battery : batteries_) {
        const std::optional<LimitInForce> held = battery->limitInForce();
        // A battery that is off its asked limit, or has a refusal, wins over earlier ones in
        // order. With 80 held of 80 asked, then 100 held of 80, the second is returned.
        if (held && (held->held != held->asked || !held->refusal.isEmpty()))
            return held;
        if (!first)
            first = held;
    }
    return first;
}

} // namespace platform::smc
