/*
 * Decides what a published GATT service answers, from three pieces of state: the service, its
 * stored values and the set of subscriptions. The service must be published first, since values
 * and subscriptions are turned away for a characteristic it lacks. A write batch passes through in
 * two halves: screenWrites marks what is answered here, and mergeAnswers fits the owner's answers
 * into the gaps. Nothing here locks, so the caller must keep calls from overlapping.
 */
#include "platform/bluetooth/GattServer.h"

namespace platform::bluetooth {

namespace {

// Spells the keys of values_ and subscriptions_; a lookup that skipped it would miss entries given
// in another case.
QString key(const QString& uuid) {
    return uuid.toUpper();
}

} // namespace

// Subscriptions stay in place here, unlike in unpublish().
void GattServer::publish(const GattService& service) {
    service_ = service;
    values_.clear();
}

void GattServer::unpublish() {
    service_ = {};
    values_.clear();
    subscriptions_.clear();
}

std::optional<quint8> GattServer::propertiesOf(const QString& characteristic) const {
    for (const GattCharacteristic& c : service_.characteristics) {
        if (c.uuid.compare(characteristic, Qt::CaseInsensitive) == 0)
            return c.properties;
    }
    return std::nullopt;
}

bool GattServer::hasCharacteristic(const QString& characteristic) const {
    return propertiesOf(characteristic).has_value();
}

bool GattServer::setValue(const QString& characteristic, const AttributeValue& value) {
    if (!hasCharacteristic(characteristic))
        return false;
    values_[key(characteristic)] = value;
    return true;
}

GattServer::Read GattServer::read(const QString& characteristic, int offset, int maxChunk) const {
    const std::optional<quint8> properties = propertiesOf(characteristic);
    if (!properties)
        return Read{AttError::AttributeNotFound, {}, 0};
    const auto stored = values_.find(key(characteristic));
    // A characteristic whose value was never set reads as empty, with success.
    const AttributeValue value = stored == values_.end() ? AttributeValue{} : stored->second;
    const int length = int(value.bytes.size());
    if (!(*properties & property::kRead))
        return Read{AttError::ReadNotPermitted, {}, length};
    // A value that is an error is answered as that error, at every offset.
    if (value.error != AttError::Success)
        return Read{value.error, {}, length};
    // An offset equal to the length is valid and gives an empty chunk: of 50 bytes read 22 at a
    // time, offsets 0, 22 and 44 give 22, 22 and 6 bytes, 50 gives none and 51 is InvalidOffset.
    if (offset < 0 || offset > length)
        return Read{AttError::InvalidOffset, {}, length};
    // mid() takes a length of -1 as "to the end", hence the floor of zero.
    return Read{AttError::Success, value.bytes.mid(offset, std::max(0, maxChunk)), length};
}

std::vector<std::optional<AttError>> GattServer::screenWrites(const std::vector<WriteRequest>& batch) const {
    std::vector<std::optional<AttError>> answers;
    answers.reserve(batch.size());
    for (const WriteRequest& request : batch) {
        if (hasCharacteristic(request.characteristic))
            answers.push_back(std::nullopt);
        else
            answers.push_back(AttError::AttributeNotFound);
    }
    return answers;
}

std::vector<AttError> GattServer::mergeAnswers(const std::vector<std::optional<AttError>>& screened,
                                               const std::vector<AttError>& owners) {
    std::vector<AttError> answers;
    answers.reserve(screened.size());
    // Advances at gaps alone: screened {gap, AttributeNotFound, gap} with owners {Success,
    // WriteNotPermitted} gives {Success, AttributeNotFound, WriteNotPermitted}.
    std::size_t next = 0;
    for (const std::optional<AttError>& answer : screened) {
        if (answer)
            answers.push_back(*answer);
        else
            answers.push_back(next < owners.size() ? owners[next++] : AttError::AttributeNotFound);
    }
    return answers;
}

GattServer::Subscription GattServer::subscribe(CentralId central, const QString& characteristic, bool on) {
    const std::optional<quint8> properties = propertiesOf(characteristic);
    if (!properties || !(*properties & property::kNotify))
        return Subscription::Refused;
    const auto entry = std::make_pair(central, key(characteristic));
    // Asking for the state already held is Unchanged, so callers can pass on real changes alone.
    if (on == bool(subscriptions_.count(entry)))
        return Subscription::Unchanged;
    if (on)
        subscriptions_.insert(entry);
    else
        subscriptions_.erase(entry);
    return Subscription::Changed;
}

std::vector<CentralId> GattServer::recipients(const QString& characteristic, std::optional<CentralId> only) const {
    std::vector<CentralId> centrals;
    const QString wanted = key(characteristic);
    for (const auto& [central, subscribed] : subscriptions_) {
        if (subscribed == wanted && (!only || *only == central))
            centrals.push_back(central);
    }
    return centrals;
}

std::vector<QString> GattServer::forgetCentral(CentralId central) {
    std::vector<QString> dropped;
    // The set sorts by central first and an empty string sorts before any other, so this lands on
    // the central's first entry and the rest follow it directly.
    for (auto it = subscriptions_.lower_bound({central, QString()});
         it != subscriptions_.end() && it->first == central;) {
        dropped.push_back(it->second);
        it = subscriptions_.erase(it);
    }
    return dropped;
}

} // namespace platform::bluetooth
