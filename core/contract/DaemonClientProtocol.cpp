/*
 * Codes the settings record as JSON and builds its default and clamped copies, expanding one table
 * with a different macro for each job, so a row added to the table reaches all of them.
 */
#include "core/contract/DaemonClientProtocol.h"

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

// Clamps a copy, leaving the record it is called on unchanged.
DaemonSettings DaemonSettings::clamped() const {
    DaemonSettings record = *this;
    BRX_DAEMON_SETTINGS(BRX_SETTING_CLAMP)
    return record;
}

void DaemonSettings::writeJson(contract::json::ObjectWriter& out) const {BRX_DAEMON_SETTINGS(BRX_SETTING_WRITE_JSON)}

DaemonSettings DaemonSettings::readJson(contract::json::ObjectReader& in) {
    DaemonSettings record;
    BRX_DAEMON_SETTINGS(BRX_SETTING_READ_JSON)
    return record;
}
