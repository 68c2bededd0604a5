/*
 * Stores, reads and deletes text in a keychain under a service and account pair, as UTF-8 bytes.
 * No method keeps a copy, so a read gives what the keychain holds at that moment. When reading or
 * deleting, an absent item is an ordinary answer and isn't logged, while other failure statuses
 * are logged with their code.
 */
#include "core/services/KeychainHelper.h"

#include "platform/text/TextForms.h"

#include <QStringEncoder>

using platform::keychain::code;
using platform::keychain::GenericPassword;
using platform::keychain::Status;

KeychainHelper& KeychainHelper::shared() {
    static KeychainHelper helper(platform::keychain::Keychain::shared());
    return helper;
}

KeychainHelper::KeychainHelper(platform::keychain::Keychain& keychain) : keychain_(keychain) {}

bool KeychainHelper::save(const QString& value, const QString& service, const QString& account) {
    // A QString always holds valid UTF-16, but a lone surrogate has no UTF-8 form.
    QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    // encode() is lazy: the work is done by the conversion to QByteArray, so the type must stay
    // spelled out here and hasError() must come after it. Encoding also precedes the removal, so a
    // value that can't be encoded leaves the existing item in place.
    const QByteArray bytes = encoder.encode(value);
    if (encoder.hasError()) {
        log_.error(QStringLiteral("Keychain save failed: non-UTF8 value for %1/%2").arg(service, account));
        return false;
    }
    // Replace rather than update, so the stored item always carries the current access rules.
    keychain_.remove(service, account);
    const Status status = keychain_.add(GenericPassword{service, account, bytes});
    if (status == Status::Success)
        return true;
    log_.error(QStringLiteral("Keychain save failed for %1/%2: OSStatus %3").arg(service, account).arg(code(status)));
    return false;
}

std::optional<QString> KeychainHelper::read(const QString& service, const QString& account) {
    const auto result = keychain_.copyData(service, account);
    switch (result.status) {
    case Status::Success:
        // Bytes that aren't UTF-8 also give nothing, without a log line here.
        return platform::decodeStrictUtf8(result.data);
    case Status::ItemNotFound:
        return std::nullopt;
    default:
        log_.error(QStringLiteral("Keychain read failed for %1/%2: OSStatus %3")
                       .arg(service, account)
                       .arg(code(result.status)));
        return std::nullopt;
    }
}

bool KeychainHelper::remove(const QString& service, const QString& account) {
    const Status status = keychain_.remove(service, account);
    switch (status) {
    case Status::Success:
        return true;
    case Status::ItemNotFound:
        return false;
    default:
        log_.error(
            QStringLiteral("Keychain delete failed for %1/%2: OSStatus %3").arg(service, account).arg(code(status)));
        return false;
    }
}
