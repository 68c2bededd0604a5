#pragma once

#include "platform/bluetooth/GattPeripheral.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

// What a peripheral decides, whatever carries its bytes: the published service, what each read
// gets (a piece of the stored value from the asked offset, or the stored error as that error), which
// requests of a write batch reach the owner and which are answered here, which centrals a
// notification reaches (every subscriber, or the one central named), and each central's own
// subscriptions, dropped with that central alone when it goes.
//
// The simulated Mac's radio keeps one per peripheral, and a peripheral on a real controller keeps
// one beside the stack that carries its bytes, so the two answer a central alike. Plain data: its
// owner serialises the calls. Characteristic UUIDs are compared without regard to case.
namespace platform::bluetooth {

class GattServer {
public:
    struct Read {
        AttError status = AttError::Success;
        QByteArray chunk;
        // The stored value's whole length, for diagnostics.
        int valueLength = 0;
    };
    enum class Subscription { Changed, Unchanged, Refused };

    // Replaces the published service; every stored value goes with the old one.
    void publish(const GattService& service);
    // Takes the service down. The centrals' subscriptions go with it.
    void unpublish();
    bool isPublished() const { return !service_.uuid.isEmpty(); }
    const GattService& service() const { return service_; }
    bool hasCharacteristic(const QString& characteristic) const;

    // What reads of `characteristic` get from now on; false when the service has no such characteristic.
    bool setValue(const QString& characteristic, const AttributeValue& value);
    // One read at `offset`, at most `maxChunk` bytes of it.
    Read read(const QString& characteristic, int offset, int maxChunk) const;

    // Of a batch of writes, the answers given here: attribute not found for a characteristic the
    // service lacks; nothing for a request that goes to the owner.
    std::vector<std::optional<AttError>> screenWrites(const std::vector<WriteRequest>& batch) const;
    // The whole batch's answers, in order: the screened ones, and the owner's for the rest (an
    // owner that answered fewer leaves the rest attribute not found).
    static std::vector<AttError> mergeAnswers(const std::vector<std::optional<AttError>>& screened,
                                              const std::vector<AttError>& owners);

    // A central asks for (or stops) notifications; refused for a characteristic that does not notify.
    Subscription subscribe(CentralId central, const QString& characteristic, bool on);
    // The centrals a notification of `characteristic` reaches: its subscribers, or `only` alone
    // when it is one of them.
    std::vector<CentralId> recipients(const QString& characteristic, std::optional<CentralId> only) const;
    // A central's link went: its subscriptions, now dropped, each to be told as an unsubscription.
    std::vector<QString> forgetCentral(CentralId central);
    // Every link went (the radio lost power): the subscriptions go without a word.
    void forgetAllCentrals() { subscriptions_.clear(); }

private:
    std::optional<quint8> propertiesOf(const QString& characteristic) const;

    GattService service_;
    std::map<QString, AttributeValue> values_;              // by upper-case UUID
    std::set<std::pair<CentralId, QString>> subscriptions_; // central, upper-case UUID
};

} // namespace platform::bluetooth
