/*
 * Declares the two interfaces as data and carries calls between typed C++ members and messages
 * made of a selector and a list of values. Outgoing, a proxy packs its arguments in declaration
 * order and sends them over its connection; incoming, a dispatch function looks up the selector
 * and hands the decoded arguments to the typed object. The daemon side follows from the rows of
 * the method table. The client side is written by hand, so its declaration, dispatch and proxy
 * must agree on the order and type of the arguments.
 */
#include "core/contract/BrenmoralixProtocol.h"

const QString kDaemonServiceName = QStringLiteral("app.brenmoralix.daemon");
const QString kApplicationBundleIdentifier = QStringLiteral("app.brenmoralix.ostrelle");
const QString kDaemonUnavailableMessage = QStringLiteral("Daemon connection unavailable. Reinstall from the menu bar.");

platform::identity::Requirement applicationRequirement() {
    return platform::identity::Requirement::forIdentifier(kApplicationBundleIdentifier);
}

platform::identity::Requirement daemonRequirement() {
    return platform::identity::Requirement::forIdentifier(kDaemonServiceName);
}

using platform::ipc::Values;
using platform::ipc::ValueSpec;

// ---------------------------------------------------------------------------------------------
// The two interfaces as data

namespace {

using platform::ipc::MethodSpec;

// The empty third member, where a reply would be declared, is what makes the method one-way.
MethodSpec oneWay(const QString& selector, QList<ValueSpec> arguments, bool optional = false) {
    return MethodSpec{selector, std::move(arguments), std::nullopt, optional};
}

} // namespace

// Built once, on the first call, and shared by reference from then on; C++ guarantees that
// concurrent first calls initialise it only once. A new row in BRX_DAEMON_METHODS shows up here
// without an edit.
const platform::ipc::InterfaceSpec& brenmoralixDaemonInterface() {
    static const platform::ipc::InterfaceSpec interface = [] {
        QList<MethodSpec> methods;
        // The visitor passes a tag that carries a type and no value, so the parameter stays
        // unnamed and the declaration is derived from Method alone.
        forEachDaemonMethod([&methods]<class Method>(std::type_identity<Method>) {
            methods.append(contract::methods::methodSpec<Method>());
        });
        return platform::ipc::InterfaceSpec(QStringLiteral("BrenmoralixDaemonProtocol"), std::move(methods));
    }();
    return interface;
}

// Built afresh on each call, because the content depends on `implemented`. With both flags off the
// list holds batteryStateDidChange alone; with the defaults it holds three methods.
platform::ipc::InterfaceSpec brenmoralixClientInterface(ClientOptionalMethods implemented) {
    namespace S = ClientSelector;
    QList<MethodSpec> methods{oneWay(S::batteryStateDidChange, {ValueSpec::record(QStringLiteral("KXBatteryState"))})};
    // The value kinds stand in the order of the C++ parameters. dispatchClientCall() reads them
    // back by index, so a change here has to be made there and in BrenmoralixClientProxy as well.
    if (implemented.calibrationProgress)
        methods.append(oneWay(S::calibrationProgressDidUpdate,
                              {ValueSpec::string(), ValueSpec::real(), ValueSpec::integer()}, true));
    if (implemented.localNotification)
        methods.append(oneWay(
            S::sendLocalNotification,
            {ValueSpec::string(), ValueSpec::string(), ValueSpec::string(), ValueSpec::string(), ValueSpec::integer()},
            true));
    return platform::ipc::InterfaceSpec(QStringLiteral("BrenmoralixClientProtocol"), std::move(methods));
}

// ---------------------------------------------------------------------------------------------
// Typed views

void BrenmoralixClientProtocol::calibrationProgressDidUpdate(const QString&, double, qint64) {}

void BrenmoralixClientProtocol::sendLocalNotification(const QString&, const QString&, const QString&, const QString&,
                                                      qint64) {}

// The selector picks the row and with it the Method type, whose signature decides how the values
// are decoded and which member is called. For an unknown selector the lambda does not run and the
// service is left untouched.
bool dispatchDaemonCall(BrenmoralixDaemonProtocol& service, const platform::ipc::IncomingCall& call) {
    return withDaemonMethod(call.selector, [&]<class Method>(std::type_identity<Method>) {
        contract::methods::Call<Method>::received(call).deliver(service);
    });
}

// Reads the arguments by position and relies on the earlier check against the declaration for
// their number and kinds.
bool dispatchClientCall(BrenmoralixClientProtocol& client, const platform::ipc::IncomingCall& call) {
    namespace S = ClientSelector;
    const Values& arguments = call.arguments;
    if (call.selector == S::batteryStateDidChange) {
        client.batteryStateDidChange(arguments.record<KXBatteryState>(0));
    } else if (call.selector == S::calibrationProgressDidUpdate) {
        client.calibrationProgressDidUpdate(arguments.toString(0), arguments.toDouble(1), arguments.toInt(2));
    } else if (call.selector == S::sendLocalNotification) {
        client.sendLocalNotification(arguments.toString(0), arguments.toString(1), arguments.toString(2),
                                     arguments.toString(3), arguments.toInt(4));
    } else {
        // No member was called. True, in turn, says only that one was, since the callbacks return
        // nothing.
        return false;
    }
    return true;
}

// Leaves inProcess_ empty. send() looks at that pointer first, so this is what routes the calls
// over the connection.
BrenmoralixDaemonProxy::BrenmoralixDaemonProxy(platform::ipc::ConnectionPtr connection,
                                               platform::ipc::ErrorHandler onError)
    : connection_(std::move(connection)), onError_(std::move(onError)) {}

// Calls go straight to the object without being encoded, and the shared pointer keeps it alive as
// long as the proxy. With a null pointer the proxy behaves like one without a connection.
BrenmoralixDaemonProxy::BrenmoralixDaemonProxy(std::shared_ptr<BrenmoralixDaemonProtocol> inProcess)
    : inProcess_(std::move(inProcess)) {}

void BrenmoralixDaemonProxy::sendOneWay(const QString& selector, Values arguments) {
    // A one-way call has no reply to fail, so a dropped one is not reported to onError_ either.
    if (connection_)
        connection_->send(selector, std::move(arguments));
}

void BrenmoralixDaemonProxy::sendWithReply(const QString& selector, Values arguments,
                                           platform::ipc::ReplyHandler onReply) {
    // The error is reported before this function returns, on the caller's own thread, and onReply
    // is not called.
    if (!connection_) {
        if (onError_)
            onError_(
                platform::ipc::Error{platform::ipc::ErrorCode::ConnectionInvalid, QStringLiteral("no connection")});
        return;
    }
    // onReply belongs to this call and is moved away; onError_ must remain for later calls, so it
    // is passed without a move.
    connection_->call(selector, std::move(arguments), std::move(onReply), onError_);
}

BrenmoralixClientProxy::BrenmoralixClientProxy(platform::ipc::ConnectionPtr connection)
    : connection_(std::move(connection)) {}

// Sent without asking remoteResponds(), because this callback is declared as required.
void BrenmoralixClientProxy::batteryStateDidChange(const KXBatteryState& state) {
    if (connection_)
        connection_->send(ClientSelector::batteryStateDidChange, Values().addRecord(state));
}

void BrenmoralixClientProxy::calibrationProgressDidUpdate(const QString& phase, double percentage,
                                                          qint64 estimatedMinutesRemaining) {
    if (connection_ && connection_->remoteResponds(ClientSelector::calibrationProgressDidUpdate))
        connection_->send(ClientSelector::calibrationProgressDidUpdate,
                          Values().addString(phase).addDouble(percentage).addInt(estimatedMinutesRemaining));
}

// The four strings take positions 0 to 3 and the level position 4. Two swapped strings would still
// fit the declaration, so only the matching order here and in dispatchClientCall() keeps title and
// body apart.
void BrenmoralixClientProxy::sendLocalNotification(const QString& id, const QString& title, const QString& body,
                                                   const QString& categoryIdentifier, qint64 interruptionLevel) {
    if (connection_ && connection_->remoteResponds(ClientSelector::sendLocalNotification))
        connection_->send(ClientSelector::sendLocalNotification, Values()
                                                                     .addString(id)
                                                                     .addString(title)
                                                                     .addString(body)
                                                                     .addString(categoryIdentifier)
                                                                     .addInt(interruptionLevel));
}
