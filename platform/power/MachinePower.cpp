/*
 * Carries out the power layers as short requests over a machine channel and turns each reply into
 * the layer's own types. A call sends a named request with a JSON body, then reads the reply's
 * fields; a failed reply becomes an empty optional, false or an error status. Changes come the
 * other way: a handler put on the channel sees its events and picks out by name those it was made
 * for. Classes that hold such a handler keep its token, with 0 for none, and take it off the
 * channel when replaced or destroyed.
 */
#include "platform/power/MachinePower.h"

#include <QDir>

#include <QJsonArray>

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace platform::power {
namespace {

// Puts a channel handler that runs `handler` for the events named `names` in place of the one
// `token` holds; an empty handler only removes it.
void followEvents(machine::MachineChannel& channel, int& token, std::function<void()> handler,
                  std::initializer_list<QLatin1String> names) {
    // The old handler goes before the new one is added, so one token never stands for two handlers
    // and no event runs both.
    if (token)
        channel.removeEventHandler(token);
    // Cleared before the early return: with an empty handler the token stays 0, and the owner's
    // destructor does not remove the same handler a second time.
    token = 0;
    if (!handler)
        return;
    // The names are copied into a vector because an initializer list's array lives only as long as
    // the caller's statement, while the lambda stays on the channel.
    token = channel.addEventHandler(
        [handler = std::move(handler), names = std::vector<QLatin1String>(names)](const machine::MachineEvent& event) {
            if (std::find(names.begin(), names.end(), event.name) != names.end())
                handler();
        });
}

// A good reply without sources gives an empty list, which says the machine has none; only a failed
// reply gives no value, which says nothing could be learned.
std::optional<QList<QVariantMap>> descriptionsIn(const machine::MachineReply& reply) {
    if (!reply.ok)
        return std::nullopt;
    QList<QVariantMap> list;
    for (const QJsonValue& source : reply.result.value(QStringLiteral("sources")).toArray())
        list.append(source.toObject().toVariantMap());
    return list;
}

// A good reply can still lack an entry: a missing or null "properties" is no object and gives
// none, while an empty object gives an empty map.
std::optional<QVariantMap> propertiesIn(const machine::MachineReply& reply) {
    const QJsonValue properties = reply.result.value(QStringLiteral("properties"));
    if (!reply.ok || !properties.isObject())
        return std::nullopt;
    return properties.toObject().toVariantMap();
}

} // namespace

MachinePowerSources::MachinePowerSources(std::shared_ptr<machine::MachineChannel> channel)
    : channel_(std::move(channel)) {}

MachinePowerSources::~MachinePowerSources() {
    if (token_)
        channel_->removeEventHandler(token_);
}

std::optional<QList<QVariantMap>> MachinePowerSources::copyDescriptions() {
    return descriptionsIn(channel_->call(QStringLiteral("power.sources")));
}

bool MachinePowerSources::setChangeHandler(std::function<void()> handler) {
    followEvents(*channel_, token_, std::move(handler), {QLatin1String("powerSources")});
    return true;
}

MachineBatteryRegistry::MachineBatteryRegistry(std::shared_ptr<machine::MachineChannel> channel)
    : channel_(std::move(channel)) {}

std::optional<QVariantMap> MachineBatteryRegistry::copyProperties(const QString& serviceClass) {
    return propertiesIn(channel_->call(QStringLiteral("power.registry"), QJsonObject{{"class", serviceClass}}));
}

MachineBatteryReadouts::MachineBatteryReadouts(std::shared_ptr<machine::MachineChannel> channel)
    : channel_(std::move(channel)) {}

// Both halves are taken from one reply, so they describe the same moment. Each is judged on its
// own: a good reply with sources but no properties gives a list and no registry entry; a failed
// one gives neither.
BatteryReadout MachineBatteryReadouts::copyReadout() {
    const machine::MachineReply reply = channel_->call(QStringLiteral("power.battery"));
    return {descriptionsIn(reply), propertiesIn(reply)};
}

MachinePowerAssertions::MachinePowerAssertions(std::shared_ptr<machine::MachineChannel> channel)
    : channel_(std::move(channel)) {}

IOReturn MachinePowerAssertions::create(const QString& type, const QString& name, AssertionId& id, int level) {
    // Cleared first, so that a caller whose request fails is left with 0 and not with an id from
    // an earlier call.
    id = 0;
    const machine::MachineReply reply = channel_->call(QStringLiteral("power.createAssertion"),
                                                       QJsonObject{{"type", type}, {"name", name}, {"level", level}});
    // Two kinds of failure are told apart: a machine that is unavailable counts as no device, any
    // other failed request as a bad argument.
    if (!reply.ok)
        return reply.isUnavailable() ? kIOReturnNoDevice : kIOReturnBadArgument;
    id = AssertionId(reply.result.value(QStringLiteral("id")).toDouble());
    // The request itself went through, but the status is the machine's own answer and is handed on
    // as it is; callers must check it before they use the id.
    return IOReturn(reply.result.value(QStringLiteral("status")).toDouble());
}

IOReturn MachinePowerAssertions::release(AssertionId id) {
    const machine::MachineReply reply =
        channel_->call(QStringLiteral("power.releaseAssertion"), QJsonObject{{"id", double(id)}});
    if (!reply.ok)
        return reply.isUnavailable() ? kIOReturnNoDevice : kIOReturnBadArgument;
    return IOReturn(reply.result.value(QStringLiteral("status")).toDouble());
}

MachineSystemPower::MachineSystemPower(std::shared_ptr<machine::MachineChannel> channel)
    : channel_(std::move(channel)) {}

MachineSystemPower::~MachineSystemPower() {
    if (token_)
        channel_->removeEventHandler(token_);
}

// Asks the machine first and changes nothing here until it agrees: after a failure, an earlier
// registration and its handler stay in force. A second success replaces both.
bool MachineSystemPower::registerForSystemPower(Handler handler) {
    const machine::MachineReply reply = channel_->call(QStringLiteral("power.register"));
    if (!reply.ok)
        return false;
    registration_ = std::uint32_t(reply.result.value(QStringLiteral("registration")).toDouble());
    if (token_)
        channel_->removeEventHandler(token_);
    // The channel hands over other events too, so the name is checked before the message and its
    // argument are read from the body.
    token_ = channel_->addEventHandler([handler = std::move(handler)](const machine::MachineEvent& event) {
        if (event.name != QLatin1String("systemPower"))
            return;
        handler(std::uint32_t(event.body.value(QStringLiteral("message")).toDouble()),
                std::int64_t(event.body.value(QStringLiteral("argument")).toDouble()));
    });
    return true;
}

// The answer names both the registration and the argument that came with the message. Before a
// successful registration there is nothing to answer for, so nothing is sent.
void MachineSystemPower::allowPowerChange(std::int64_t argument) {
    if (registration_ == 0)
        return;
    channel_->call(QStringLiteral("power.allowChange"),
                   QJsonObject{{"registration", double(registration_)}, {"argument", double(argument)}});
}

MachineDistributedNotifications::MachineDistributedNotifications(std::shared_ptr<machine::MachineChannel> channel)
    : channel_(std::move(channel)) {}

MachineDistributedNotifications::~MachineDistributedNotifications() {
    for (const auto& [token, channelToken] : channelTokens_)
        channel_->removeEventHandler(channelToken);
}

// Every observer gets a channel handler of its own that compares the notification's name, so two
// observers of one name both run and each can be removed alone.
int MachineDistributedNotifications::addObserver(const QString& name, std::function<void()> handler) {
    const int channelToken =
        channel_->addEventHandler([name, handler = std::move(handler)](const machine::MachineEvent& event) {
            if (event.name == QLatin1String("distributedNotification") &&
                event.body.value(QStringLiteral("name")).toString() == name)
                handler();
        });
    const int token = next_++;
    channelTokens_[token] = channelToken;
    return token;
}

// A token that is unknown or already removed is ignored. The entry is erased with its handler, so
// the destructor does not remove it again.
void MachineDistributedNotifications::removeObserver(int token) {
    auto it = channelTokens_.find(token);
    if (it == channelTokens_.end())
        return;
    channel_->removeEventHandler(it->second);
    channelTokens_.erase(it);
}

MachineConsoleUser::MachineConsoleUser(std::shared_ptr<machine::MachineChannel> channel)
    : channel_(std::move(channel)) {}

MachineConsoleUser::~MachineConsoleUser() {
    if (token_)
        channel_->removeEventHandler(token_);
}

bool MachineConsoleUser::setChangeHandler(std::function<void()> handler) {
    // "subscribed": the event stream came back after a break, during which a change may have gone by.
    followEvents(*channel_, token_, std::move(handler), {QLatin1String("consoleUser"), QLatin1String("subscribed")});
    return true;
}

// An empty name counts as nobody at the console, just like a missing one.
std::optional<QString> MachineConsoleUser::consoleUser() {
    const machine::MachineReply reply = channel_->call(QStringLiteral("system.consoleUser"));
    const QJsonValue user = reply.result.value(QStringLiteral("user"));
    if (!reply.ok || !user.isString() || user.toString().isEmpty())
        return std::nullopt;
    return user.toString();
}

// Name and home come from one reply, so they cannot belong to two users when a switch happens in
// between. A relative or missing home gives no account at all, even though consoleUser() would
// still name the user. The path is tidied: "/Users//a/" becomes "/Users/a".
std::optional<ConsoleAccount> MachineConsoleUser::consoleAccount() {
    const machine::MachineReply reply = channel_->call(QStringLiteral("system.consoleUser"));
    const QJsonValue user = reply.result.value(QStringLiteral("user"));
    const QJsonValue home = reply.result.value(QStringLiteral("home"));
    if (!reply.ok || !user.isString() || user.toString().isEmpty() || !home.isString() ||
        !QDir::isAbsolutePath(home.toString()))
        return std::nullopt;
    return ConsoleAccount{user.toString(), QDir::cleanPath(home.toString())};
}

} // namespace platform::power
