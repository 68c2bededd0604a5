#include "platform/simmac/MachineService.h"

#include "platform/simmac/SimulatedLaunchd.h"
#include "platform/simmac/StandinTools.h"

#include "platform/identity/CodeSignature.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>

#include <cmath>

#include <unistd.h>

namespace platform::simmac {

namespace {

// Reads the arguments of one request; the first problem is kept and answers the request.
class Args {
public:
    explicit Args(const QJsonObject& args) : args_(args) {}

    bool ok() const { return error_.isEmpty(); }
    const QString& error() const { return error_; }
    bool has(const QString& key) const { return args_.contains(key) && !args_.value(key).isNull(); }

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
        if (ok() && d != std::floor(d))
            fail(QStringLiteral("\"%1\" must be a whole number").arg(key));
        return static_cast<std::int64_t>(d);
    }

    QString text(const QString& key, int maxLength = 256) {
        const QJsonValue v = args_.value(key);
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
        static const QRegularExpression hex(QStringLiteral("^([0-9A-Fa-f]{2} ?)+$"));
        const QString raw = args_.value(key).toString().trimmed();
        QByteArray bytes = QByteArray::fromHex(raw.toLatin1());
        if (!args_.value(key).isString() || !hex.match(raw).hasMatch() || bytes.isEmpty() || bytes.size() > maxBytes) {
            fail(QStringLiteral("\"%1\" must be 1 to %2 bytes in hex").arg(key).arg(maxBytes));
            return {};
        }
        return bytes;
    }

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

std::optional<int> thermalFromName(const QString& name) {
    static const QStringList names = {"nominal", "fair", "serious", "critical"};
    const int index = int(names.indexOf(name.toLower()));
    return index >= 0 ? std::optional<int>(index) : std::nullopt;
}

constexpr double kMaxUInt32 = 4294967295.0;

} // namespace

QJsonObject MachineService::errorReply(const QJsonValue& id, const QString& code, const QString& message) {
    return QJsonObject{{"id", id}, {"ok", false}, {"error", QJsonObject{{"code", code}, {"message", message}}}};
}

QJsonObject MachineService::handleText(SimulatedMac::SessionId session, const QByteArray& text, Effects* effects,
                                       const Caller& caller) {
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
    if (!id.isUndefined() && !id.isNull() && !id.isDouble())
        return errorReply(QJsonValue(), QStringLiteral("malformed"), QStringLiteral("\"id\" must be a number"));
    const QJsonValue op = request.value(QStringLiteral("op"));
    if (!op.isString())
        return errorReply(id, QStringLiteral("malformed"), QStringLiteral("\"op\" must be a text"));
    const QJsonValue args = request.value(QStringLiteral("args"));
    if (!args.isUndefined() && !args.isObject())
        return errorReply(id, QStringLiteral("malformed"), QStringLiteral("\"args\" must be an object"));
    Effects local;
    QString code;
    QString message;
    const QString name = op.toString();
    const bool fromOwner = !caller.uid || *caller.uid == 0 || *caller.uid == ::geteuid();
    if (name.startsWith(QLatin1String("control.")) && !fromOwner)
        return errorReply(id, QStringLiteral("not_permitted"),
                          QStringLiteral("only the machine's own user drives the machine"));
    const bool forServiceManager = name.startsWith(QLatin1String("launchd.")) ||
                                   name.startsWith(QLatin1String("control.launchd")) ||
                                   (name == QLatin1String("tool.run") &&
                                    args.toObject().value(QStringLiteral("tool")) == QLatin1String("launchctl"));
    const QJsonObject result =
        forServiceManager ? dispatchServiceManager(name, args.toObject(), caller, code, message)
                          : dispatch(session, name, args.toObject(), effects ? *effects : local, code, message);
    if (!code.isEmpty())
        return errorReply(id, code, message);
    return QJsonObject{{"id", id}, {"ok", true}, {"result", result}};
}

QJsonObject MachineService::dispatchServiceManager(const QString& op, const QJsonObject& json, const Caller& caller,
                                                   QString& errorCode, QString& errorMessage) {
    Args args(json);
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
        const ToolResult result = launchd_->runLaunchctl(toolArgs);
        return QJsonObject{
            {"stdout", result.standardOutput}, {"stderr", result.standardError}, {"status", result.exitStatus}};
    }
    if (op == "launchd.status" || op == "launchd.register" || op == "launchd.unregister" ||
        op == "launchd.removeLegacy") {
        const QString name = args.text("name", 255);
        if (!args.ok())
            return badArgs();
        // The bundle is the one around the caller's own program, never one the request names.
        SimulatedLaunchd::Caller who{caller.uid, {}};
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
        if (json.contains("approval")) {
            static const QStringList approvals = {"automatic", "ask", "deny"};
            const int index = int(approvals.indexOf(json.value("approval").toString()));
            if (index < 0) {
                args.fail(QStringLiteral("\"approval\" must be automatic, ask or deny"));
                return badArgs();
            }
            launchd_->setApproval(SimulatedLaunchd::Approval(index));
        }
        if (json.contains("registerFailure")) {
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
        if (!launchd_->decide(label, approve)) {
            errorCode = QStringLiteral("refused");
            errorMessage = QStringLiteral("no job \"%1\"").arg(label);
            return {};
        }
        return launchd_->state();
    }
    errorCode = QStringLiteral("unknown_op");
    errorMessage = QStringLiteral("unknown operation \"%1\"").arg(op.left(64));
    return {};
}

QJsonObject MachineService::dispatch(SimulatedMac::SessionId session, const QString& op, const QJsonObject& json,
                                     Effects& effects, QString& errorCode, QString& errorMessage) {
    Args args(json);
    auto badArgs = [&]() {
        errorCode = QStringLiteral("bad_args");
        errorMessage = args.error();
        return QJsonObject{};
    };
    auto refused = [&](const QString& message) {
        errorCode = QStringLiteral("refused");
        errorMessage = message;
        return QJsonObject{};
    };
    auto status = [](IOReturn code) { return QJsonObject{{"status", double(code)}}; };

    // --- hardware layers ---
    if (op == "smc.open")
        return status(mac_.smcOpen(session));
    if (op == "smc.keyInfo") {
        const auto key = std::uint32_t(args.integer("key", 0, kMaxUInt32));
        if (!args.ok())
            return badArgs();
        smc::KeyInfo info;
        const IOReturn code = mac_.smcKeyInfo(key, info, session);
        return QJsonObject{{"status", double(code)},
                           {"dataSize", double(info.dataSize)},
                           {"dataType", double(info.dataType)},
                           {"attributes", info.attributes}};
    }
    if (op == "smc.read" || op == "smc.write") {
        const auto key = std::uint32_t(args.integer("key", 0, kMaxUInt32));
        smc::KeyInfo info;
        info.dataSize = std::uint32_t(args.integer("dataSize", 0, 32));
        info.dataType = std::uint32_t(args.integer("dataType", 0, kMaxUInt32));
        smc::KeyBytes bytes{};
        if (op == "smc.write") {
            const QByteArray written = args.hexBytes("bytes", 32);
            std::copy(written.begin(), written.end(), bytes.begin());
        }
        if (!args.ok())
            return badArgs();
        if (op == "smc.write")
            return status(mac_.smcWrite(key, info, bytes, session));
        const IOReturn code = mac_.smcRead(key, info, bytes, session);
        const QByteArray read(reinterpret_cast<const char*>(bytes.data()), int(info.dataSize));
        return QJsonObject{{"status", double(code)}, {"bytes", QString::fromLatin1(read.toHex())}};
    }
    if (op == "power.sources") {
        QJsonArray list;
        for (const QVariantMap& description : mac_.powerSourceDescriptions())
            list.append(variantToJson(description));
        return QJsonObject{{"sources", list}};
    }
    // Both halves of a battery reading in one answer: the power sources and the battery's entry.
    if (op == "power.battery") {
        QJsonArray list;
        for (const QVariantMap& description : mac_.powerSourceDescriptions())
            list.append(variantToJson(description));
        const auto properties = mac_.registryProperties(QStringLiteral("IOPMPowerSource"));
        return QJsonObject{{"sources", list},
                           {"properties", properties ? QJsonValue(variantToJson(*properties)) : QJsonValue()}};
    }
    if (op == "power.registry") {
        const QString serviceClass = args.text("class", 64);
        if (!args.ok())
            return badArgs();
        const auto properties = mac_.registryProperties(serviceClass);
        return QJsonObject{{"properties", properties ? QJsonValue(variantToJson(*properties)) : QJsonValue()}};
    }
    if (op == "power.createAssertion" || op == "control.createAssertion") {
        const QString type = args.text("type", 64);
        const QString name = args.text("name", 128);
        const int level = int(args.integer("level", 0, 255));
        std::optional<ClientInfo> holder;
        if (op == "control.createAssertion")
            holder = ClientInfo{args.integer("pid", 0, 99999999), args.text("process", 64)};
        if (!args.ok())
            return badArgs();
        std::uint32_t id = 0;
        const IOReturn code = mac_.createAssertion(holder ? 0 : session, type, name, level, id, holder);
        return QJsonObject{{"status", double(code)}, {"id", double(id)}};
    }
    if (op == "power.releaseAssertion" || op == "control.releaseAssertion") {
        const auto id = std::uint32_t(args.integer("id", 0, kMaxUInt32));
        if (!args.ok())
            return badArgs();
        return status(mac_.releaseAssertion(op == "control.releaseAssertion" ? 0 : session, id));
    }
    if (op == "power.register")
        return QJsonObject{{"registration", double(mac_.registerForSystemPower(session))}};
    if (op == "power.allowChange") {
        const auto registration = std::uint32_t(args.integer("registration", 0, kMaxUInt32));
        const std::int64_t argument = args.integer("argument", 0, 9007199254740991.0);
        if (!args.ok())
            return badArgs();
        mac_.allowPowerChange(registration, argument);
        return {};
    }
    if (op == "thermal.state")
        return QJsonObject{{"state", mac_.thermalState()}};
    if (op == "system.consoleUser") {
        const auto user = mac_.consoleUser();
        const auto home = user ? mac_.userHome(*user) : std::nullopt;
        return QJsonObject{{"user", user ? QJsonValue(*user) : QJsonValue()},
                           {"home", home ? QJsonValue(*home) : QJsonValue()}};
    }
    if (op == "system.info") {
        const SimulatedMacProfile p = mac_.profile();
        return QJsonObject{{"arm64", p.arm64 ? QJsonValue(*p.arm64) : QJsonValue()},
                           {"model", p.model},
                           {"osVersion", p.osVersionString()},
                           {"osMajor", p.osMajor},
                           {"osMinor", p.osMinor},
                           {"osPatch", p.osPatch}};
    }
    if (op == "tool.run") {
        const QString tool = args.text("tool", 16);
        const QStringList toolArgs = args.textList("args", 32);
        QString user;
        if (args.has("user"))
            user = args.text("user", 64);
        if (!args.ok())
            return badArgs();
        ToolResult result;
        if (tool == "pmset") {
            result = runPmset(mac_, toolArgs);
        } else if (tool == "defaults") {
            if (user.isEmpty())
                user = mac_.consoleUser().value_or(QStringLiteral("root"));
            result = runDefaults(mac_, user, toolArgs);
        } else {
            args.fail(QStringLiteral("\"tool\" must be \"pmset\" or \"defaults\""));
            return badArgs();
        }
        return QJsonObject{
            {"stdout", result.standardOutput}, {"stderr", result.standardError}, {"status", result.exitStatus}};
    }
    if (op == "subscribe") {
        effects.subscribe = true;
        return {};
    }
    if (op.startsWith(QLatin1String("radio.")))
        return mac_.radio().handle(session, op.mid(6), json, errorCode, errorMessage);

    // --- control ---
    if (op == "control.state")
        return mac_.stateJson();
    if (op == "control.plug") {
        std::optional<double> watts;
        if (args.has("watts"))
            watts = args.number("watts", 1, 500);
        if (!args.ok())
            return badArgs();
        mac_.setAdapterAttached(true, watts);
        return {};
    }
    if (op == "control.unplug") {
        mac_.setAdapterAttached(false);
        return {};
    }
    if (op == "control.setCharge") {
        const double percent = args.number("percent", 0, 100);
        if (!args.ok())
            return badArgs();
        mac_.setChargePercent(percent);
        return {};
    }
    if (op == "control.setLoad") {
        const double watts = args.number("watts", 0, 200);
        if (!args.ok())
            return badArgs();
        mac_.setSystemLoad(watts);
        return {};
    }
    if (op == "control.setThermal") {
        std::optional<int> state;
        if (json.value("state").isString())
            state = thermalFromName(json.value("state").toString());
        else
            state = int(args.integer("state", -1000, 1000));
        if (!args.ok() || !state) {
            args.fail(QStringLiteral("\"state\" must be nominal, fair, serious, critical or a number"));
            return badArgs();
        }
        mac_.setThermalState(*state);
        return {};
    }
    if (op == "control.sleep")
        return mac_.requestSleep() ? QJsonObject{} : refused(QStringLiteral("the machine is already asleep"));
    if (op == "control.wake")
        return mac_.wake() ? QJsonObject{} : refused(QStringLiteral("the machine is awake"));
    if (op == "control.smcRead" || op == "control.smcWrite") {
        const QString key = args.text("key", 4);
        QByteArray bytes;
        if (op == "control.smcWrite")
            bytes = args.hexBytes("bytes", 32);
        if (!args.ok())
            return badArgs();
        if (mac_.smcValue(key).isEmpty())
            return refused(QStringLiteral("SMC key '%1' does not exist on this machine").arg(key));
        if (op == "control.smcRead")
            return QJsonObject{{"key", key}, {"bytes", QString::fromLatin1(mac_.smcValue(key).toHex(' '))}};
        if (!mac_.setSmcValue(key, bytes))
            return refused(QStringLiteral("SMC key '%1' holds %2 byte(s)").arg(key).arg(mac_.smcValue(key).size()));
        return {};
    }
    if (op == "control.smcLog") {
        QJsonArray writes;
        for (const SmcWriteRecord& w : mac_.smcWriteLog()) {
            writes.append(QJsonObject{{"key", w.key},
                                      {"bytes", QString::fromLatin1(w.bytes.toHex(' '))},
                                      {"status", ioReturnHex(w.status)},
                                      {"at", w.atSeconds}});
        }
        if (args.has("clear") && args.flag("clear"))
            mac_.clearSmcWriteLog();
        if (!args.ok())
            return badArgs();
        return QJsonObject{{"writes", writes}};
    }
    if (op == "control.nativeLimit") {
        const int limit = int(args.integer("limit", 1, 100));
        if (!args.ok())
            return badArgs();
        return mac_.setNativeLimit(limit) ? QJsonObject{}
                                          : refused(QStringLiteral("this Mac has no charge limit of its own"));
    }
    if (op == "control.batterySettingsLimit") {
        const int limit = int(args.integer("limit", 80, 100));
        if (!args.ok())
            return badArgs();
        return mac_.setBatterySettingsLimit(limit)
                   ? QJsonObject{}
                   : refused(QStringLiteral("the Battery settings have no charge limit here, or nobody is logged in"));
    }
    if (op == "control.nativeOverride") {
        QString reason;
        if (args.has("reason"))
            reason = args.text("reason", 64);
        const bool noChargeToFull = args.has("noChargeToFull") && args.flag("noChargeToFull");
        static const QRegularExpression word(QStringLiteral("^\\w+$"));
        if (!reason.isEmpty() && !word.match(reason).hasMatch())
            args.fail(QStringLiteral("\"reason\" must be one word"));
        if (!args.ok())
            return badArgs();
        mac_.setNativeOverride(reason, noChargeToFull);
        return {};
    }
    if (op == "control.fault") {
        const QString kind = args.text("kind", 32);
        if (!args.ok())
            return badArgs();
        if (kind == "exclusive") {
            const int calls = int(args.integer("calls", 0, 1000));
            if (!args.ok())
                return badArgs();
            mac_.failNextSmcCallsWithExclusiveAccess(calls);
        } else if (kind == "notPrivileged" || kind == "noService" || kind == "inflowIgnored") {
            const bool on = args.flag("on");
            if (!args.ok())
                return badArgs();
            if (kind == "notPrivileged")
                mac_.setSmcNotPrivileged(on);
            else if (kind == "noService")
                mac_.setSmcServiceMissing(on);
            else
                mac_.setDisableInflowIgnored(on);
        } else if (kind == "nativeCreep") {
            const int points = int(args.integer("points", 0, 10));
            if (!args.ok())
                return badArgs();
            mac_.setNativeLimitCreep(points);
        } else if (kind == "missingKey") {
            const QString key = args.text("key", 4);
            const bool on = args.flag("on");
            if (!args.ok())
                return badArgs();
            mac_.setSmcKeyMissing(key, on);
        } else if (kind == "connectionLost") {
            return QJsonObject{{"dropped", mac_.dropSmcConnections()}};
        } else if (kind == "clear") {
            mac_.clearFaults();
        } else {
            args.fail(QStringLiteral("\"kind\" must be exclusive, notPrivileged, noService, missingKey, inflowIgnored, "
                                     "nativeCreep, connectionLost or clear"));
            return badArgs();
        }
        return {};
    }
    if (op == "control.setSpeed") {
        const double speed = args.number("speed", 0, 3600);
        if (!args.ok())
            return badArgs();
        mac_.setSpeed(speed);
        return {};
    }
    if (op == "control.runFor") {
        const double seconds = args.number("seconds", 0, 7 * 86400);
        if (!args.ok())
            return badArgs();
        mac_.runFor(seconds);
        return {};
    }
    if (op == "control.setConsoleUser") {
        QString user;
        if (args.has("user"))
            user = args.text("user", 64);
        if (!args.ok())
            return badArgs();
        mac_.setConsoleUser(user);
        return {};
    }
    if (op == "control.setBattery") {
        std::optional<int> cycles, capacity, calibration;
        std::optional<QString> condition;
        if (args.has("cycleCount"))
            cycles = int(args.integer("cycleCount", 0, 100000));
        if (args.has("fullChargeCapacityMah"))
            capacity = int(args.integer("fullChargeCapacityMah", 100, 36000));
        if (args.has("calibrationStatus"))
            calibration = int(args.integer("calibrationStatus", 0, 65535));
        if (json.contains("healthCondition"))
            condition = json.value("healthCondition").isNull() ? QString() : args.text("healthCondition", 64);
        if (capacity && *capacity > mac_.profile().designCapacityMah * 1.2)
            args.fail(QStringLiteral("\"fullChargeCapacityMah\" must not exceed 120 % of the design capacity"));
        if (!args.ok())
            return badArgs();
        if (cycles)
            mac_.setCycleCount(*cycles);
        if (capacity)
            mac_.setFullChargeCapacity(*capacity);
        if (calibration)
            mac_.setCalibrationStatus(*calibration);
        if (condition)
            mac_.setBatteryHealthCondition(*condition);
        return {};
    }
    if (op == "control.gauge") {
        std::optional<double> drift, jump;
        if (args.has("driftPercent"))
            drift = args.number("driftPercent", -20, 20);
        if (args.has("jumpPoints"))
            jump = args.number("jumpPoints", -100, 100);
        if (!args.ok())
            return badArgs();
        if (drift)
            mac_.setGaugeDrift(*drift);
        if (jump)
            mac_.gaugeJump(*jump);
        return {};
    }
    if (op == "control.radio") {
        const bool powered = args.flag("powered");
        if (!args.ok())
            return badArgs();
        mac_.radio().setPowered(powered);
        return mac_.radio().stateJson();
    }
    if (op == "control.quit") {
        effects.quit = true;
        return {};
    }
    errorCode = QStringLiteral("unknown_op");
    errorMessage = QStringLiteral("unknown operation \"%1\"").arg(op.left(64));
    return {};
}

} // namespace platform::simmac
