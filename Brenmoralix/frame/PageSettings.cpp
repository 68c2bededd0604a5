#include "Brenmoralix/frame/PageSettings.h"

#include "core/model/ModelSettings.h"

#include <QQmlEngine>
#include <QThread>

#include <string_view>

namespace {

// One of the model's settings properties, as the rows of the settings table make them: its start
// value, how it is read, written through its setter, and followed.
struct SettingAccess {
    const char* name;
    QVariant (*start)();
    QVariant (*read)(const ModelSettings&);
    void (*write)(ModelSettings&, const QVariant&);
    void (ModelSettings::*changed)();
};

#define BRX_PAGE_SETTING_ACCESS_(key, type, def, push, name, Name)                                                     \
    SettingAccess{#name, [] { return QVariant::fromValue(type(::contract::settings::defaults::key)); },                \
                  [](const ModelSettings& settings) { return QVariant::fromValue(settings.name()); },                  \
                  [](ModelSettings& settings, const QVariant& value) { settings.set##Name(value.value<type>()); },     \
                  &ModelSettings::name##Changed},
#define BRX_PAGE_SETTING_ACCESS(...) BRX_MODEL_SETTING(BRX_PAGE_SETTING_ACCESS_, __VA_ARGS__)

const SettingAccess kAccess[] = {BRX_DAEMON_SETTINGS(BRX_PAGE_SETTING_ACCESS)};

// Every name reaching here passed SettingName's check against the same rows.
const SettingAccess& accessTo(std::string_view name) {
    for (const SettingAccess& access : kAccess) {
        if (name == access.name)
            return access;
    }
    Q_UNREACHABLE();
}

} // namespace

PageSettings::PageSettings(std::initializer_list<SettingName> names, QObject* parent) : QQmlPropertyMap(this, parent) {
    // Owned by its page, never by a view that reads it.
    QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
    for (const SettingName& name : names)
        insert(QString::fromLatin1(name.name()), accessTo(name.name()).start());
    freeze();
}

void PageSettings::bind(ModelSettings& settings) {
    Q_ASSERT(QThread::currentThread() == thread());
    settings_ = &settings;
    for (const QString& key : keys()) {
        const SettingAccess& access = accessTo(key.toStdString());
        insert(key, access.read(settings));
        connect(&settings, access.changed, this, [this, key, &access] { insert(key, access.read(*settings_)); });
    }
}

QVariant PageSettings::updateValue(const QString& key, const QVariant& input) {
    Q_ASSERT(QThread::currentThread() == thread());
    if (!settings_)
        return value(key);
    const SettingAccess& access = accessTo(key.toStdString());
    access.write(*settings_, input);
    return access.read(*settings_);
}
