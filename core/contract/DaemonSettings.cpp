/*
 * Codes the settings record as JSON text through the shared encoder and decoder, and expands the
 * settings table to set the defaults and supply the record's remaining definitions.
 */
#include "core/contract/DaemonSettings.h"

std::optional<QByteArray> DaemonSettings::toJson(QString* error) const {
    return contract::json::encode(*this, error);
}

std::optional<DaemonSettings> DaemonSettings::fromJson(const QByteArray& text, QString* error) {
    return contract::json::decode<DaemonSettings>(text, error);
}

DaemonSettings DaemonSettings::defaults() {
    DaemonSettings record;
    BRX_DAEMON_SETTINGS(BRX_SETTING_SET_DEFAULT)
    return record;
}

BRX_SETTINGS_RECORD_DEFINITIONS(DaemonSettings, BRX_DAEMON_SETTINGS)
