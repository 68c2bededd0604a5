/*
 * Follows the desktop's dark or light preference through the settings portal on D-Bus. The
 * constructor subscribes to changes and then asks for the current value without waiting. Replies
 * and change signals both end in apply, which decodes the value and emits changed() when it
 * differs from the one held.
 */
#include "platform/appearance/DesktopColorScheme.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

namespace platform::appearance {
namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kColorSchemeKey = QStringLiteral("color-scheme");

// Portal answers come as variants, older portals (Read) as a variant inside a variant.
QVariant unwrapped(QVariant value) {
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    // A value Qt has not demarshalled yet arrives as a QDBusArgument; one variant is read out of
    // it and unwrapped in turn.
    if (value.userType() == qMetaTypeId<QDBusArgument>()) {
        QDBusVariant inner;
        value.value<QDBusArgument>() >> inner;
        return unwrapped(inner.variant());
    }
    return value;
}

} // namespace

DesktopColorScheme::DesktopColorScheme(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(bus) {
    if (!bus_.isConnected())
        return;
    // Subscribed before the first question, so a change made while the answer is under way is not
    // missed. The string-based SLOT is resolved at run time and must match the slot's signature.
    bus_.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), this,
                 SLOT(onSettingChanged(QDBusMessage)));

    // ReadOne where the portal has it (version 2), Read otherwise; neither blocks the start-up.
    const auto ask = [this](const QString& method, auto onError) {
        QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, method);
        call.setArguments({kAppearanceNamespace, kColorSchemeKey});
        // As a child of this object the watcher goes when it does, and an answer still under way
        // is then dropped.
        auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, onError](QDBusPendingCallWatcher* done) {
            done->deleteLater();
            const QDBusMessage reply = done->reply();
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
                apply(reply.arguments().constFirst());
            else
                onError(reply.errorName());
        });
    };
    // The callback holds its own copy of ask, because the constructor has returned by the time the
    // reply arrives. Errors other than an unknown method end the query.
    ask(QStringLiteral("ReadOne"), [ask](const QString& error) {
        if (error == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod"))
            ask(QStringLiteral("Read"), [](const QString&) {});
    });
}

// 1 gives true (dark) and 2 gives false (light); 0, another number or a value that is no number
// gives nothing, meaning no preference.
std::optional<bool> DesktopColorScheme::fromPortalValue(const QVariant& value) {
    bool ok = false;
    const uint scheme = unwrapped(value).toUInt(&ok);
    if (!ok || (scheme != 1 && scheme != 2))
        return std::nullopt;
    return scheme == 1;
}

void DesktopColorScheme::onSettingChanged(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    // The portal sends this signal for other settings too; the size is tested first because at()
    // needs a valid index.
    if (arguments.size() == 3 && arguments.at(0).toString() == kAppearanceNamespace &&
        arguments.at(1).toString() == kColorSchemeKey)
        apply(arguments.at(2));
}

void DesktopColorScheme::apply(const QVariant& value) {
    const std::optional<bool> dark = fromPortalValue(value);
    // No preference and light are different values here, so going from 2 to 0 emits changed(),
    // while a reply that repeats a signal's value does not.
    if (dark == prefersDark_)
        return;
    prefersDark_ = dark;
    emit changed();
}

} // namespace platform::appearance

#include "moc_DesktopColorScheme.cpp"
