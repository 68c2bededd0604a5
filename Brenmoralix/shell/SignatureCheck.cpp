#include "Brenmoralix/shell/SignatureCheck.h"

#include <QMetaObject>
#include <QThread>

SignatureCheck::SignatureCheck(Read read, QObject* parent) : QObject(parent), read_(std::move(read)) {}

SignatureCheck::~SignatureCheck() {
    if (answer_.valid())
        answer_.wait();
}

void SignatureCheck::start() {
    Q_ASSERT(thread() == QThread::currentThread());
    if (answer_.valid())
        return;
    // The check's thread ends before this object does (its destructor waits), so the signal's
    // post reaches a live object, which drops it if it is destroyed before the loop delivers it.
    answer_ = std::async(std::launch::async, [this] {
                  std::optional<QVariantMap> entitlements = read_();
                  QMetaObject::invokeMethod(this, &SignatureCheck::finished, Qt::QueuedConnection);
                  return entitlements;
              }).share();
}

std::optional<QVariantMap> SignatureCheck::entitlements() {
    start();
    return answer_.get();
}
