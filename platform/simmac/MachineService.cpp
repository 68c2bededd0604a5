/*
 * Turns one JSON request into one JSON reply by driving the simulated Mac or its service manager.
 * handleText() parses the text, handle() checks the envelope and the caller's right to "control."
 * operations, and then either dispatchServiceManager() or dispatch() does the work, the latter
 * through a table of handlers. A handler reads its arguments through Args, checks ok() once they
 * are read, and then acts on the machine. Refusals travel back as an error code and message; a
 * code that is not empty makes handle() discard the result. What concerns the connection itself,
 * subscribing and quitting, is left to the caller as Effects.
 */
#include "platform/simmac/MachineService.h"

#include "platform/simmac/SimulatedLaunchd.h"
#include "platform/simmac/StandinTools.h"

#include "platform/identity/CodeSignature.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <iterator>

#include <unistd.h>

namespace platform::simmac {

namespace {

// Reads the arguments of one request; the first problem is kept and answers the request.
class Args {
public:
    // Keeps a reference, not a copy, so the JSON object must outlive the reader.
    explicit Args(const QJsonObject& args) : args_(args) {}

    bool ok() const { return error_.isEmpty(); }
    const QString& error() const { return error_; }
    // An explicit null counts as absent here. Handlers for which null has a meaning of its own ask
    // the JSON object directly.
    bool has(const QString& key) const { return args_.contains(key) && !args_.value(key).isNull(); }

    // A bad value yields `low`, so a caller can convert and carry on within range, read its other
    // arguments and check ok() once at the end. Both bounds are allowed values.
    double number(const QString& key, double low, double high) {
        const QJsonValue v = args_.value(key);
        if (!v.isDouble() || !std::isfinite(v.toDouble()) || v.toDouble() < low || v.toDouble() > high) {
            fail(QStringLiteral("\"%1\" must be a number from %2 to %3").arg(key).arg(low).arg(high));
            return low;
        }
        return v.toDouble();
    }

    std::int64_t integer(const QString& key, double low, double high) {
        const double d = number(key, low, high);
        // The fraction is checked only when nothing has failed yet, since a later message would be
        // dropped anyway. For 2.5 the error is recorded and 2 is returned, which callers discard
        // after looking at ok().
        if (ok() && d != std::floor(d))
            fail(QStringLiteral("\"%1\" must be a whole number").arg(key));
        return static_cast<std::int64_t>(d);
    }

    QString text(const QString& key, int maxLength = 256) {
        const QJsonValue v = args_.value(key);
        // An empty text is refused like a missing one, so an empty return value means failure. The
        // length counts QString's UTF-16 units, not bytes.
        if (!v.isString() || v.toString().isEmpty() || v.toString().size() > maxLength) {
            fail(QStringLiteral("\"%1\" must be a text of 1 to %2 characters").arg(key).arg(maxLength));
            return {};
        }
        return v.toString();
    }

    bool flag(const QString& key) {
        const QJsonValue v = args_.value(key);
        if (!v.isBool())
            fail(QStringLiteral("\"%1\" must be true or false").arg(key));
        return v.toBool();
    }

    QStringList textList(const QString& key, int maxItems) {
        const QJsonValue v = args_.value(key);
        QStringList list;
        // A missing key fails too: a tool without arguments has to be sent an empty list. One item
        // that is not a text empties the whole result.
        if (!v.isArray() || v.toArray().size() > maxItems) {
            fail(QStringLiteral("\"%1\" must be a list of at most %2 texts").arg(key).arg(maxItems));
            return list;
        }
        for (const QJsonValue& item : v.toArray()) {
            if (!item.isString()) {
                fail(QStringLiteral("\"%1\" must hold only texts").arg(key));
                return {};
            }
            list << item.toString();
        }
        return list;
    }

    // 1 to `maxBytes` bytes written as hex digits, blanks allowed between bytes.
    QByteArray hexBytes(const QString& key, int maxBytes) {
        // fromHex() skips characters that are not hex digits, so the pattern has to reject them.
        // "01 0a" and "010a" both give two bytes; "010" fails for its odd digit and "01  0a" for
        // its double blank.
        static const QRegularExpression hex(QStringLiteral("^([0-9A-Fa-f]{2} ?)+$"));
        const QString raw = args_.value(key).toString().trimmed();
        QByteArray bytes = QByteArray::fromHex(raw.toLatin1());
        if (!args_.value(key).isString() || !hex.match(raw).hasMatch() || bytes.isEmpty() || bytes.size() > maxBytes) {
            fail(QStringLiteral("\"%1\" must be 1 to %2 bytes in hex").arg(key).arg(maxBytes));
            return {};
        }
        return bytes;
    }

    // Later problems are ignored, so handlers may call this after other checks without hiding the
    // message the client should see first.
    void fail(const QString& message) {
        if (error_.isEmpty())
            error_ = message;
    }

private:
    const QJsonObject& args_;
    QString error_;
};

QJsonObject variantToJson(const QVariantMap& map) {
    return QJsonObject::fromVariantMap(map);
}

// The position in the list is the state's number, so the order matters: "Serious" is lowered to
// "serious" and gives 2. An unknown name gives no value.
std::optional<int> thermalFromName(const QString& name) {
    static const QStringList names = {"nominal", "fair", "serious", "critical"};
    const int index = int(names.indexOf(name.toLower()));
    return index >= 0 ? std::optional<int>(index) : std::nullopt;
}

// The largest unsigned 32-bit value. A double holds it exactly, so the range check in Args guards
// the casts to std::uint32_t.
constexpr double kMaxUInt32 = 4294967295.0;

} // namespace

// Callers that do not know the id yet pass QJsonValue(), which is written as null. An undefined
// id, from a request without one, is left out of the reply because QJsonObject does not store
// undefined values.
QJsonObject MachineService::errorReply(const QJsonValue& id, const QString& code, const QString& message) {
    return QJsonObject{{"id", id}, {"ok", false}, {"error", QJsonObject{{"code", code}, {"message", message}}}};
}

QJsonObject MachineService::handleText(SimulatedMac::SessionId session, const QByteArray& text, Effects* effects,
                                       const Caller& caller) {
    // Checked before parsing, so an oversized text costs no JSON work. Its id is not known at this
    // point, so the reply carries null.
    if (text.size() > kMaxRequestBytes)
        return errorReply(QJsonValue(), QStringLiteral("too_large"), QStringLiteral("request larger than 64 KiB"));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return errorReply(QJsonValue(), QStringLiteral("malformed"), QStringLiteral("request is not a JSON object"));
    return handle(session, document.object(), effects, caller);
}

QJsonObject MachineService::handle(SimulatedMac::SessionId session, const QJsonObject& request, Effects* effects,
                                   const Caller& caller) {
    const QJsonValue id = request.value(QStringLiteral("id"));
    // Numbers and null are echoed back as they came. With another type the error carries a null
    // id, not the unusable one.
    if (!id.isUndefined() && !id.isNull() && !id.isDouble())
        return errorReply(QJsonValue(), QStringLiteral("malformed"), QStringLiteral("\"id\" must be a number"));
    const QJsonValue op = request.value(QStringLiteral("op"));
    if (!op.isString())
        return errorReply(id, QStringLiteral("malformed"), QStringLiteral("\"op\" must be a text"));
    const QJsonValue args = request.value(QStringLiteral("args"));
    if (!args.isUndefined() && !args.isObject())
        return errorReply(id, QStringLiteral("malformed"), QStringLiteral("\"args\" must be an object"));
    // Stands in when the caller passes no Effects; what a handler asks for there is then dropped.
    Effects local;
    QString code;
    QString message;
    const QString name = op.toString();
    const bool fromOwner = !caller.uid || *caller.uid == 0 || *caller.uid == ::geteuid();
    // Decided on the prefix before the operation is looked up, so an unknown "control." name gets
    // the same refusal as an existing one. An operation that drives the machine therefore has to
    // carry this prefix.
    if (name.startsWith(QLatin1String("control.")) && !fromOwner)
        return errorReply(id, QStringLiteral("not_permitted"),
                          QStringLiteral("only the machine's own user drives the machine"));
    // The second prefix has no closing dot, so that it also takes in control.launchdInstall and
    // control.launchdDecide. "tool.run" is split by its tool: launchctl belongs to the service
    // manager, the others go to runTool().
    const bool forServiceManager = name.startsWith(QLatin1String("launchd.")) ||
                                   name.startsWith(QLatin1String("control.launchd")) ||
                                   (name == QLatin1String("tool.run") &&
                                    args.toObject().value(QStringLiteral("tool")) == QLatin1String("launchctl"));
    // Absent args become an empty object here, so handlers see their keys as missing. The
    // temporary object lives until the call returns, long enough for the references kept to it.
    const QJsonObject result =
        forServiceManager ? dispatchServiceManager(name, args.toObject(), caller, code, message)
                          : dispatch(session, name, args.toObject(), effects ? *effects : local, code, message);
    // An error code is the one sign of refusal; the result that comes with it is empty and unused.
    if (!code.isEmpty())
        return errorReply(id, code, message);
    return QJsonObject{{"id", id}, {"ok", true}, {"result", result}};
}

QJsonObject MachineService::dispatchServiceManager(const QString& op, const QJsonObject& json, const Caller& caller,
                                                   QString& errorCode, QString& errorMessage) {
    Args args(json);
    // A machine may be set up without a service manager. This is tested before the arguments, so
    // even a malformed request is answered with "unavailable".
    if (!launchd_) {
        errorCode = QStringLiteral("unavailable");
        errorMessage = QStringLiteral("this machine runs no service manager");
        return {};
    }
    auto badArgs = [&]() {
        errorCode = QStringLiteral("bad_args");
        errorMessage = args.error();
        return QJsonObject{};
    };
    if (op == "tool.run") {
        const QStringList toolArgs = args.textList("args", 32);
        if (!args.ok())
            return badArgs();
        // A launchctl run that fails is still a successful request: its exit status and error text
        // are part of the result.
        const ToolResult result = launchd_->runLaunchctl(toolArgs);
        return QJsonObject{
            {"stdout", result.standardOutput}, {"stderr", result.standardError}, {"status", result.exitStatus}};
    }
    // These four take the same single argument and differ in the call at the end. The failures the
    // service manager reports come back inside its own answer, not as an error code here.
    if (op == "launchd.status" || op == "launchd.register" || op == "launchd.unregister" ||
        op == "launchd.removeLegacy") {
        const QString name = args.text("name", 255);
        if (!args.ok())
            return badArgs();
        // The bundle is the one around the caller's own program, never one the request names.
        SimulatedLaunchd::Caller who{caller.uid, {}};
        // Without a known program, or with one outside a bundle, the path stays empty and the
        // service manager has to deal with that.
        if (!caller.executablePath.isEmpty())
            who.bundlePath = identity::enclosingBundle(caller.executablePath).value_or(QString());
        if (op == "launchd.status")
            return launchd_->status(name, who);
        if (op == "launchd.register")
            return launchd_->registerDaemon(name, who);
        if (op == "launchd.unregister")
            return launchd_->unregisterDaemon(name, who);
        return launchd_->removeLegacy(name);
    }
    if (op == "control.launchd") {
        // The settings are optional and independent: a key that is missing leaves its setting
        // alone, and a request without keys just reads the state.
        if (json.contains("approval")) {
            static const QStringList approvals = {"automatic", "ask", "deny"};
            const int index = int(approvals.indexOf(json.value("approval").toString()));
            if (index < 0) {
                args.fail(QStringLiteral("\"approval\" must be automatic, ask or deny"));
                return badArgs();
            }
            // The index becomes the enumerator, so the list must keep the order of
            // SimulatedLaunchd::Approval: "ask" is converted from 1.
            launchd_->setApproval(SimulatedLaunchd::Approval(index));
        }
        if (json.contains("registerFailure")) {
            // Null is a valid value here: it passes on an empty optional, where a number from 1 to
            // 999 sets the failure code. That is why the key is tested with contains() and not
            // has(), which treats null as absent.
            std::optional<int> code;
            if (!json.value("registerFailure").isNull())
                code = int(args.integer("registerFailure", 1, 999));
            if (!args.ok())
                return badArgs();
            launchd_->setRegisterFailure(code);
        }
        if (json.contains("startFailure")) {
            const bool on = args.flag("startFailure");
            if (!args.ok())
                return badArgs();
            launchd_->setStartFailure(on);
        }
        if (json.contains("legacyRemovalDeclined")) {
            const bool on = args.flag("legacyRemovalDeclined");
            if (!args.ok())
                return badArgs();
            launchd_->setLegacyRemovalDeclined(on);
        }
        return launchd_->state();
    }
    if (op == "control.launchdInstall") {
        const QString bundle = args.text("bundle", 4096);
        const QString name = args.text("name", 255);
        if (!args.ok())
            return badArgs();
        const QJsonObject installed = launchd_->install(bundle, name);
        // install() reports failure as an "error" object within its answer. Its description
        // becomes the message of an ordinary refusal, so the control tool sees one form of error.
        if (installed.contains("error")) {
            errorCode = QStringLiteral("refused");
            errorMessage = installed.value("error").toObject().value("description").toString();
            return {};
        }
        return launchd_->state();
    }
    if (op == "control.launchdDecide") {
        const QString label = args.text("label");
        const bool approve = args.flag("approve");
        if (!args.ok())
            return badArgs();
        // False means that no job has this label, which is the refusal's message.
        if (!launchd_->decide(label, approve)) {
            errorCode = QStringLiteral("refused");
            errorMessage = QStringLiteral("no job \"%1\"").arg(label);
            return {};
        }
        return launchd_->state();
    }
    // Reached by names that match a routing prefix but no operation above. The echoed name is cut
    // to 64 characters, so a long one does not swell the reply.
    errorCode = QStringLiteral("unknown_op");
    errorMessage = QStringLiteral("unknown operation \"%1\"").arg(op.left(64));
    return {};
}

namespace {

// One request on its way through its handler: what it asks, and where a refusal goes.
struct MachineRequest {
    // Holds references to the caller's objects, so it must not outlive the dispatch() call that
    // builds it. The error texts belong to handle(), which reads them after the handler returns.
    MachineRequest(SimulatedMac& mac, SimulatedMac::SessionId session, const QString& op, const QJsonObject& json,
                   MachineService::Effects& effects, QString& errorCode, QString& errorMessage)
        : mac(mac), session(session), op(op), json(json), args(json), effects(effects), errorCode(errorCode),
          errorMessage(errorMessage) {}

    SimulatedMac& mac;
    const SimulatedMac::SessionId session;
    const QString& op;
    const QJsonObject& json;
    Args args;
    MachineService::Effects& effects;
    QString& errorCode;
    QString& errorMessage;

    // For requests that are wrong in themselves; call it when args.ok() is false, since it copies
    // that message. refused() is for well-formed requests that the machine's state does not allow.
    QJsonObject badArgs() {
        errorCode = QStringLiteral("bad_args");
        errorMessage = args.error();
        return {};
    }
    QJsonObject refused(const QString& message) {
        errorCode = QStringLiteral("refused");
        errorMessage = message;
        return {};
    }
};

// The machine's own status goes into the result, so a failed hardware call is still a reply with
// "ok": true. The client has to look at both. A double holds a 32-bit code exactly.
QJsonObject statusAnswer(IOReturn code) {
    return QJsonObject{{"status", double(code)}};
}

QJsonObject toolAnswer(const ToolResult& result) {
    return QJsonObject{
        {"stdout", result.standardOutput}, {"stderr", result.standardError}, {"status", result.exitStatus}};
}

QJsonArray powerSourceList(SimulatedMac& mac) {
    QJsonArray list;
    for (const QVariantMap& description : mac.powerSourceDescriptions())
        list.append(variantToJson(description));
    return list;
}

QJsonValue registryEntry(SimulatedMac& mac, const QString& serviceClass) {
    // A class the machine does not have gives null, which the client can tell from an entry
    // without properties.
    const auto properties = mac.registryProperties(serviceClass);
    return properties ? QJsonValue(variantToJson(*properties)) : QJsonValue();
}

// --- what the hardware layers ask ---

QJsonObject openSmc(MachineRequest& r) {
    return statusAnswer(r.mac.smcOpen(r.session));
}

QJsonObject smcKeyInfo(MachineRequest& r) {
    const auto key = std::uint32_t(r.args.integer("key", 0, kMaxUInt32));
    if (!r.args.ok())
        return r.badArgs();
    smc::KeyInfo info;
    const IOReturn code = r.mac.smcKeyInfo(key, info, r.session);
    // The description is sent whatever the status is, so it means something only together with a
    // successful one.
    return QJsonObject{{"status", double(code)},
                       {"dataSize", double(info.dataSize)},
                       {"dataType", double(info.dataType)},
                       {"attributes", info.attributes}};
}

// smc.read and smc.write: the same key description, the bytes going one way or the other.
QJsonObject smcReadOrWrite(MachineRequest& r) {
    const bool write = r.op == "smc.write";
    const auto key = std::uint32_t(r.args.integer("key", 0, kMaxUInt32));
    smc::KeyInfo info;
    // The limit of 32 matches the one for the hex bytes below and bounds what is read out of the
    // buffer further down.
    info.dataSize = std::uint32_t(r.args.integer("dataSize", 0, 32));
    info.dataType = std::uint32_t(r.args.integer("dataType", 0, kMaxUInt32));
    smc::KeyBytes bytes{};
    if (write) {
        const QByteArray written = r.args.hexBytes("bytes", 32);
        // Runs before the check of ok() without harm, because a failed hexBytes() returns nothing
        // to copy. Bytes beyond the ones given keep the zero they were initialised with. Their
        // number is not compared with dataSize here; both go to the machine.
        std::copy(written.begin(), written.end(), bytes.begin());
    }
    if (!r.args.ok())
        return r.badArgs();
    if (write)
        return statusAnswer(r.mac.smcWrite(key, info, bytes, r.session));
    const IOReturn code = r.mac.smcRead(key, info, bytes, r.session);
    // Cuts the fixed buffer to the size asked for: a dataSize of 2 gives four hex digits, and 0
    // gives an empty text.
    const QByteArray read(reinterpret_cast<const char*>(bytes.data()), int(info.dataSize));
    return QJsonObject{{"status", double(code)}, {"bytes", QString::fromLatin1(read.toHex())}};
}

QJsonObject powerSources(MachineRequest& r) {
    return QJsonObject{{"sources", powerSourceList(r.mac)}};
}

// Both halves of a battery reading in one answer: the power sources and the battery's entry.
QJsonObject batteryReading(MachineRequest& r) {
    return QJsonObject{{"sources", powerSourceList(r.mac)},
                       {"properties", registryEntry(r.mac, QStringLiteral("IOPMPowerSource"))}};
}

QJsonObject registryProperties(MachineRequest& r) {
    const QString serviceClass = r.args.text("class", 64);
    if (!r.args.ok())
        return r.badArgs();
    return QJsonObject{{"properties", registryEntry(r.mac, serviceClass)}};
}

// power.createAssertion for the caller's session; control.createAssertion on behalf of a process
// the request names.
QJsonObject createAssertion(MachineRequest& r) {
    const QString type = r.args.text("type", 64);
    const QString name = r.args.text("name", 128);
    const int level = int(r.args.integer("level", 0, 255));
    std::optional<ClientInfo> holder;
    if (r.op == "control.createAssertion")
        holder = ClientInfo{r.args.integer("pid", 0, 99999999), r.args.text("process", 64)};
    if (!r.args.ok())
        return r.badArgs();
    std::uint32_t id = 0;
    // With a named holder the session is 0 instead of the connection's own, so the assertion is
    // not filed under the control tool's session, which ends with its connection.
    const IOReturn code = r.mac.createAssertion(holder ? 0 : r.session, type, name, level, id, holder);
    return QJsonObject{{"status", double(code)}, {"id", double(id)}};
}

QJsonObject releaseAssertion(MachineRequest& r) {
    const auto id = std::uint32_t(r.args.integer("id", 0, kMaxUInt32));
    if (!r.args.ok())
        return r.badArgs();
    // Has to use the same session as the creation did: 0 for control.releaseAssertion, the
    // connection's own for the power. form.
    return statusAnswer(r.mac.releaseAssertion(r.op == "control.releaseAssertion" ? 0 : r.session, id));
}

QJsonObject registerForSystemPower(MachineRequest& r) {
    return QJsonObject{{"registration", double(r.mac.registerForSystemPower(r.session))}};
}

QJsonObject allowPowerChange(MachineRequest& r) {
    const auto registration = std::uint32_t(r.args.integer("registration", 0, kMaxUInt32));
    // The upper bound is 2^53 - 1. JSON numbers arrive as doubles, and beyond that neighbouring
    // whole numbers can no longer be told apart, so a larger argument might come back changed.
    const std::int64_t argument = r.args.integer("argument", 0, 9007199254740991.0);
    if (!r.args.ok())
        return r.badArgs();
    r.mac.allowPowerChange(registration, argument);
    return {};
}

QJsonObject thermalState(MachineRequest& r) {
    return QJsonObject{{"state", r.mac.thermalState()}};
}

QJsonObject consoleUser(MachineRequest& r) {
    const auto user = r.mac.consoleUser();
    // The home is looked up only for a user who is there; with nobody at the console both fields
    // are null.
    const auto home = user ? r.mac.userHome(*user) : std::nullopt;
    return QJsonObject{{"user", user ? QJsonValue(*user) : QJsonValue()},
                       {"home", home ? QJsonValue(*home) : QJsonValue()}};
}

QJsonObject systemInfo(MachineRequest& r) {
    const SimulatedMacProfile p = r.mac.profile();
    // An unset value is sent as null, so the client can tell "not known" from false.
    return QJsonObject{{"arm64", p.arm64 ? QJsonValue(*p.arm64) : QJsonValue()},
                       {"model", p.model},
                       {"osVersion", p.osVersionString()},
                       {"osMajor", p.osMajor},
                       {"osMinor", p.osMinor},
                       {"osPatch", p.osPatch}};
}

QJsonObject runTool(MachineRequest& r) {
    const QString tool = r.args.text("tool", 16);
    const QStringList toolArgs = r.args.textList("args", 32);
    QString user;
    // The user is optional and matters to defaults alone; for pmset it is checked but not used.
    if (r.args.has("user"))
        user = r.args.text("user", 64);
    if (!r.args.ok())
        return r.badArgs();
    if (tool == "pmset")
        return toolAnswer(runPmset(r.mac, toolArgs));
    if (tool == "defaults") {
        // Without a named user, defaults runs as the one at the console, or as root when nobody is
        // logged in.
        if (user.isEmpty())
            user = r.mac.consoleUser().value_or(QStringLiteral("root"));
        return toolAnswer(runDefaults(r.mac, user, toolArgs));
    }
    // An unknown tool is reported as a bad argument, not as an unknown operation. launchctl does
    // not arrive here, as handle() sends it to the service manager.
    r.args.fail(QStringLiteral("\"tool\" must be \"pmset\" or \"defaults\""));
    return r.badArgs();
}

QJsonObject subscribe(MachineRequest& r) {
    // Just a mark for the connection's owner: MachineServer sets the subscription before it sends
    // this reply, and the events follow later from its event loop.
    r.effects.subscribe = true;
    return {};
}

// --- what the control tool asks ---

QJsonObject machineState(MachineRequest& r) {
    return r.mac.stateJson();
}

QJsonObject plugAdapter(MachineRequest& r) {
    // Left empty when the request names no wattage, so that the choice is the machine's and not a
    // number made up here.
    std::optional<double> watts;
    if (r.args.has("watts"))
        watts = r.args.number("watts", 1, 500);
    if (!r.args.ok())
        return r.badArgs();
    r.mac.setAdapterAttached(true, watts);
    return {};
}

QJsonObject unplugAdapter(MachineRequest& r) {
    r.mac.setAdapterAttached(false);
    return {};
}

QJsonObject setCharge(MachineRequest& r) {
    const double percent = r.args.number("percent", 0, 100);
    if (!r.args.ok())
        return r.badArgs();
    r.mac.setChargePercent(percent);
    return {};
}

QJsonObject setLoad(MachineRequest& r) {
    const double watts = r.args.number("watts", 0, 200);
    if (!r.args.ok())
        return r.badArgs();
    r.mac.setSystemLoad(watts);
    return {};
}

QJsonObject setThermal(MachineRequest& r) {
    std::optional<int> state;
    // Read from the JSON directly, because Args would record an error for whichever of the two
    // forms is not used. "Fair" gives 1 through the list of names; a number may lie outside those
    // four states, from -1000 to 1000.
    if (r.json.value("state").isString())
        state = thermalFromName(r.json.value("state").toString());
    else
        state = int(r.args.integer("state", -1000, 1000));
    if (!r.args.ok() || !state) {
        // An unknown name has left no error so far, so one is recorded here. For a number such as
        // 2.5 the earlier message about whole numbers stays.
        r.args.fail(QStringLiteral("\"state\" must be nominal, fair, serious, critical or a number"));
        return r.badArgs();
    }
    r.mac.setThermalState(*state);
    return {};
}

QJsonObject sleepMachine(MachineRequest& r) {
    // The machine turns the request down by returning false, and that becomes a refusal, so a
    // repeated sleep is reported and not passed over.
    return r.mac.requestSleep() ? QJsonObject{} : r.refused(QStringLiteral("the machine is already asleep"));
}

QJsonObject wakeMachine(MachineRequest& r) {
    return r.mac.wake() ? QJsonObject{} : r.refused(QStringLiteral("the machine is awake"));
}

// control.smcRead and control.smcWrite: a key's bytes by its name, as the machine's owner sees them.
QJsonObject smcValue(MachineRequest& r) {
    const bool write = r.op == "control.smcWrite";
    const QString key = r.args.text("key", 4);
    QByteArray bytes;
    if (write)
        bytes = r.args.hexBytes("bytes", 32);
    if (!r.args.ok())
        return r.badArgs();
    // An empty value stands for a missing key. Testing this before the write keeps the two
    // refusals apart: no such key here, wrong number of bytes below.
    if (r.mac.smcValue(key).isEmpty())
        return r.refused(QStringLiteral("SMC key '%1' does not exist on this machine").arg(key));
    // The blanks between bytes are accepted by hexBytes(), so the text of a read can be sent back
    // unchanged in a write.
    if (!write)
        return QJsonObject{{"key", key}, {"bytes", QString::fromLatin1(r.mac.smcValue(key).toHex(' '))}};
    if (!r.mac.setSmcValue(key, bytes))
        return r.refused(QStringLiteral("SMC key '%1' holds %2 byte(s)").arg(key).arg(r.mac.smcValue(key).size()));
    return {};
}

QJsonObject smcWriteLog(MachineRequest& r) {
    QJsonArray writes;
    // Collected before the clearing below, so one request can fetch the log and empty it.
    for (const SmcWriteRecord& w : r.mac.smcWriteLog()) {
        writes.append(QJsonObject{{"key", w.key},
                                  {"bytes", QString::fromLatin1(w.bytes.toHex(' '))},
                                  {"status", ioReturnHex(w.status)},
                                  {"at", w.atSeconds}});
    }
    // A "clear" that is not a truth value reads as false, so the log is kept and the request fails
    // at the next check.
    if (r.args.has("clear") && r.args.flag("clear"))
        r.mac.clearSmcWriteLog();
    if (!r.args.ok())
        return r.badArgs();
    return QJsonObject{{"writes", writes}};
}

QJsonObject setNativeLimit(MachineRequest& r) {
    const int limit = int(r.args.integer("limit", 1, 100));
    if (!r.args.ok())
        return r.badArgs();
    // False from the machine means it has no such feature; a limit out of range has already failed
    // as a bad argument.
    return r.mac.setNativeLimit(limit) ? QJsonObject{}
                                       : r.refused(QStringLiteral("this Mac has no charge limit of its own"));
}

QJsonObject setBatterySettingsLimit(MachineRequest& r) {
    // Narrower than the 1 to 100 of control.nativeLimit: this path takes 80 and above, so 79 is a
    // bad argument and does not reach the machine.
    const int limit = int(r.args.integer("limit", 80, 100));
    if (!r.args.ok())
        return r.badArgs();
    return r.mac.setBatterySettingsLimit(limit)
               ? QJsonObject{}
               : r.refused(QStringLiteral("the Battery settings have no charge limit here, or nobody is logged in"));
}

QJsonObject setNativeOverride(MachineRequest& r) {
    QString reason;
    if (r.args.has("reason"))
        reason = r.args.text("reason", 64);
    // Both values are handed over together, so leaving one out does not preserve it: a missing
    // flag is passed as false and a missing reason as an empty text.
    const bool noChargeToFull = r.args.has("noChargeToFull") && r.args.flag("noChargeToFull");
    static const QRegularExpression word(QStringLiteral("^\\w+$"));
    // Without Unicode options \w covers ASCII letters, digits and the underscore, so "a_b1" passes
    // while "a b" and "a-b" do not.
    if (!reason.isEmpty() && !word.match(reason).hasMatch())
        r.args.fail(QStringLiteral("\"reason\" must be one word"));
    if (!r.args.ok())
        return r.badArgs();
    r.mac.setNativeOverride(reason, noChargeToFull);
    return {};
}

// The faults the owner can switch on: each kind reads its own arguments.
QJsonObject injectFault(MachineRequest& r) {
    // Checked by itself first, because the kind decides which other arguments are needed. The
    // branches then check their own before they touch the machine.
    const QString kind = r.args.text("kind", 32);
    if (!r.args.ok())
        return r.badArgs();
    if (kind == "exclusive") {
        const int calls = int(r.args.integer("calls", 0, 1000));
        if (!r.args.ok())
            return r.badArgs();
        r.mac.failNextSmcCallsWithExclusiveAccess(calls);
    } else if (kind == "notPrivileged" || kind == "noService" || kind == "inflowIgnored") {
        // One flag serves three faults; "on": false switches the named one off again and leaves
        // the others alone.
        const bool on = r.args.flag("on");
        if (!r.args.ok())
            return r.badArgs();
        if (kind == "notPrivileged")
            r.mac.setSmcNotPrivileged(on);
        else if (kind == "noService")
            r.mac.setSmcServiceMissing(on);
        else
            r.mac.setDisableInflowIgnored(on);
    } else if (kind == "nativeCreep") {
        const int points = int(r.args.integer("points", 0, 10));
        if (!r.args.ok())
            return r.badArgs();
        r.mac.setNativeLimitCreep(points);
    } else if (kind == "missingKey") {
        const QString key = r.args.text("key", 4);
        const bool on = r.args.flag("on");
        if (!r.args.ok())
            return r.badArgs();
        r.mac.setSmcKeyMissing(key, on);
    } else if (kind == "connectionLost") {
        // The one kind with a result of its own. It acts at once and has no "on" to take back.
        return QJsonObject{{"dropped", r.mac.dropSmcConnections()}};
    } else if (kind == "clear") {
        r.mac.clearFaults();
    } else {
        // A new kind needs a branch above and its name in this message, which is how a client
        // learns what is accepted.
        r.args.fail(QStringLiteral("\"kind\" must be exclusive, notPrivileged, noService, missingKey, inflowIgnored, "
                                   "nativeCreep, connectionLost or clear"));
        return r.badArgs();
    }
    return {};
}

QJsonObject setSpeed(MachineRequest& r) {
    const double speed = r.args.number("speed", 0, 3600);
    if (!r.args.ok())
        return r.badArgs();
    r.mac.setSpeed(speed);
    return {};
}

QJsonObject runFor(MachineRequest& r) {
    // At most a week, 604800 seconds. The reply waits until the machine has run this long by its
    // own clock, and the server's single thread takes no other request in the meantime.
    const double seconds = r.args.number("seconds", 0, 7 * 86400);
    if (!r.args.ok())
        return r.badArgs();
    r.mac.runFor(seconds);
    return {};
}

QJsonObject setConsoleUser(MachineRequest& r) {
    QString user;
    if (r.args.has("user"))
        user = r.args.text("user", 64);
    if (!r.args.ok())
        return r.badArgs();
    // A request without a user passes an empty name on; an empty text in the request itself is
    // refused by text().
    r.mac.setConsoleUser(user);
    return {};
}

QJsonObject setBattery(MachineRequest& r) {
    // Gathered first and applied after the check, so one bad value leaves the whole battery as it
    // was. The optionals tell a value of 0 from one that was not sent.
    std::optional<int> cycles, capacity, calibration;
    std::optional<QString> condition;
    if (r.args.has("cycleCount"))
        cycles = int(r.args.integer("cycleCount", 0, 100000));
    if (r.args.has("fullChargeCapacityMah"))
        capacity = int(r.args.integer("fullChargeCapacityMah", 100, 36000));
    if (r.args.has("calibrationStatus"))
        calibration = int(r.args.integer("calibrationStatus", 0, 65535));
    // Null is meaningful here and passes an empty condition on, hence contains() in place of
    // has(). An empty text would be refused by text(), so null is the way to send it.
    if (r.json.contains("healthCondition"))
        condition = r.json.value("healthCondition").isNull() ? QString() : r.args.text("healthCondition", 64);
    // With a design capacity of 5000 mAh the most allowed is 6000; 6001 is refused, although it
    // lies within the general range above.
    if (capacity && *capacity > r.mac.profile().designCapacityMah * 1.2)
        r.args.fail(QStringLiteral("\"fullChargeCapacityMah\" must not exceed 120 % of the design capacity"));
    if (!r.args.ok())
        return r.badArgs();
    if (cycles)
        r.mac.setCycleCount(*cycles);
    if (capacity)
        r.mac.setFullChargeCapacity(*capacity);
    if (calibration)
        r.mac.setCalibrationStatus(*calibration);
    if (condition)
        r.mac.setBatteryHealthCondition(*condition);
    return {};
}

QJsonObject moveGauge(MachineRequest& r) {
    std::optional<double> drift, jump;
    if (r.args.has("driftPercent"))
        drift = r.args.number("driftPercent", -20, 20);
    if (r.args.has("jumpPoints"))
        jump = r.args.number("jumpPoints", -100, 100);
    if (!r.args.ok())
        return r.badArgs();
    // Zero is a value like the others: a driftPercent of 0 sets the drift to 0, while leaving it
    // out keeps the present one. When both are sent, the drift is set before the jump.
    if (drift)
        r.mac.setGaugeDrift(*drift);
    if (jump)
        r.mac.gaugeJump(*jump);
    return {};
}

QJsonObject switchRadio(MachineRequest& r) {
    const bool powered = r.args.flag("powered");
    if (!r.args.ok())
        return r.badArgs();
    r.mac.radio().setPowered(powered);
    // Answers with the state after the switch, which spares the client a second request.
    return r.mac.radio().stateJson();
}

QJsonObject quitMachine(MachineRequest& r) {
    // Does not stop anything itself. MachineServer first writes this reply and then raises
    // quitRequested, so the client still gets its answer.
    r.effects.quit = true;
    return {};
}

// Every request the machine answers itself, by its name; the radio's come through SimulatedRadio.
struct MachineRoute {
    // Compared for the full name, so a prefix of an operation does not match.
    const char* op;
    QJsonObject (*handler)(MachineRequest&);
};

// Some handlers stand under two names and look at r.op to tell them apart, so renaming a row means
// changing that comparison as well. Names that begin with "radio.", "launchd." or
// "control.launchd" are taken out before this table is searched and would have no effect in it.
constexpr MachineRoute kMachineRoutes[] = {
    {"smc.open", openSmc},
    {"smc.keyInfo", smcKeyInfo},
    {"smc.read", smcReadOrWrite},
    {"smc.write", smcReadOrWrite},
    {"power.sources", powerSources},
    {"power.battery", batteryReading},
    {"power.registry", registryProperties},
    {"power.createAssertion", createAssertion},
    {"power.releaseAssertion", releaseAssertion},
    {"power.register", registerForSystemPower},
    {"power.allowChange", allowPowerChange},
    {"thermal.state", thermalState},
    {"system.consoleUser", consoleUser},
    {"system.info", systemInfo},
    {"tool.run", runTool},
    {"subscribe", subscribe},
    {"control.state", machineState},
    {"control.plug", plugAdapter},
    {"control.unplug", unplugAdapter},
    {"control.setCharge", setCharge},
    {"control.setLoad", setLoad},
    {"control.setThermal", setThermal},
    {"control.sleep", sleepMachine},
    {"control.wake", wakeMachine},
    {"control.createAssertion", createAssertion},
    {"control.releaseAssertion", releaseAssertion},
    {"control.smcRead", smcValue},
    {"control.smcWrite", smcValue},
    {"control.smcLog", smcWriteLog},
    {"control.nativeLimit", setNativeLimit},
    {"control.batterySettingsLimit", setBatterySettingsLimit},
    {"control.nativeOverride", setNativeOverride},
    {"control.fault", injectFault},
    {"control.setSpeed", setSpeed},
    {"control.runFor", runFor},
    {"control.setConsoleUser", setConsoleUser},
    {"control.setBattery", setBattery},
    {"control.gauge", moveGauge},
    {"control.radio", switchRadio},
    {"control.quit", quitMachine},
};

} // namespace

QJsonObject MachineService::dispatch(SimulatedMac::SessionId session, const QString& op, const QJsonObject& json,
                                     Effects& effects, QString& errorCode, QString& errorMessage) {
    // The prefix has six characters, so mid(6) hands the radio the bare name after the dot.
    // "control.radio" does not begin with it and is found in the table.
    if (op.startsWith(QLatin1String("radio.")))
        return mac_.radio().handle(session, op.mid(6), json, errorCode, errorMessage);
    const auto route = std::find_if(std::begin(kMachineRoutes), std::end(kMachineRoutes),
                                    [&op](const MachineRoute& row) { return op == QLatin1String(row.op); });
    if (route == std::end(kMachineRoutes)) {
        errorCode = QStringLiteral("unknown_op");
        errorMessage = QStringLiteral("unknown operation \"%1\"").arg(op.left(64));
        return {};
    }
    // Built afresh for the call, so no argument error carries over from one request to the next.
    MachineRequest request(mac_, session, op, json, effects, errorCode, errorMessage);
    return route->handler(request);
}

} // namespace platform::simmac
