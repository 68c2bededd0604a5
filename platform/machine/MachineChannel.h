#pragma once

#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

// The line between the programs and the simulated Mac: the channel the hardware layers speak over
// and the few records it carries. The simulator itself is no part of it.
namespace platform::machine {

// Something the machine announces: "powerSources" (a power-source change), "thermalState",
// "systemPower" (message and argument), "distributedNotification" (name) or "consoleUser" (user).
// A channel whose events reach it over a connection that can drop also says "subscribed" each
// time that connection is (re)made: whatever was announced while it was down is missed.
struct MachineEvent {
    QString name;
    QJsonObject body;
};

// Who holds a power assertion, as the assertion listing names it.
struct ClientInfo {
    qint64 pid = 0;
    QString processName;
};

struct MachineReply {
    bool ok = false;
    QJsonObject result;
    QString errorCode;
    QString errorMessage;

    static MachineReply unavailable(const QString& why);
    // The machine's answer to a call as it sends it ({"ok", "result", "error": {"code", "message"}});
    // a refusal that names no code is "malformed".
    static MachineReply fromAnswer(const QJsonObject& answer);
    bool isUnavailable() const { return errorCode == QLatin1String("unavailable"); }
};

// A hardware layer's line to the simulated Mac. `call` is synchronous, may be made from any thread
// and never waits longer than a few seconds; a machine that cannot be reached answers
// "unavailable". Events arrive on the main queue. The hardware layers hold a channel and work the
// same over either implementation: the socket (the programs) or an in-process machine (tests).
class MachineChannel {
public:
    using EventHandler = std::function<void(const MachineEvent&)>;

    virtual ~MachineChannel() = default;

    virtual MachineReply call(const QString& op, const QJsonObject& args = {}) = 0;
    virtual int addEventHandler(EventHandler handler) = 0;
    virtual void removeEventHandler(int token) = 0;
    // Whether what the machine announces from now on reaches this channel's handlers. A channel
    // over a connection subscribes once its first handler comes and is deaf until the machine
    // confirms it; an in-process channel hears everything from the start.
    virtual bool isReceivingEvents() const { return true; }

    // The process's channel: the socket to the simulated Mac unless a test installed another.
    static std::shared_ptr<MachineChannel> shared();
    // Installs `channel` as the shared one; nullptr restores the socket.
    static void setShared(std::shared_ptr<MachineChannel> channel);
};

// The event handlers of one channel, shared with the deliveries in flight (which hold it weakly).
// A handler removed by an earlier one in the same round is skipped.
class EventHandlerSet {
public:
    int add(MachineChannel::EventHandler handler);
    void remove(int token);
    void deliver(const MachineEvent& event);

private:
    std::mutex mutex_;
    std::map<int, MachineChannel::EventHandler> handlers_;
    int next_ = 1;
};

// This process as a power-assertion holder: its id and program name.
ClientInfo currentProcessInfo();
// The program name of a running process, or empty when it cannot be read.
QString processName(qint64 pid);

} // namespace platform::machine
