#pragma once

#include <QObject>
#include <QVariantMap>

#include <functional>
#include <future>
#include <optional>

// The program's entitlements, read from its bundle's signature. The check reads and hashes every
// file the bundle seals, so it runs on a thread of its own, and only once asked: the start asks
// after the panel's first frame, which the check would otherwise slow, and the cloud manager, the
// one that needs the answer, waits for it when it is made sooner. Main thread only.
class SignatureCheck final : public QObject {
    Q_OBJECT

public:
    using Read = std::function<std::optional<QVariantMap>()>;

    // `read` runs the check (on the check's thread) and gives the entitlements, nothing when the
    // signature cannot be read.
    explicit SignatureCheck(Read read, QObject* parent = nullptr);
    // Waits for a check that is still running.
    ~SignatureCheck() override;

    // Starts the check unless it has started; `finished` comes when it has answered.
    void start();
    // The answer, the check started now when it has not been and waited for while it runs.
    std::optional<QVariantMap> entitlements();

signals:
    // Once, on the main thread, when the check has answered.
    void finished();

private:
    Read read_;
    std::shared_future<std::optional<QVariantMap>> answer_;
};
