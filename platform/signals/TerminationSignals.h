#pragma once

#include <QObject>

#include <functional>
#include <vector>

class QSocketNotifier;

namespace platform {

// Turns SIGTERM and SIGINT into an event on the main loop (the handler itself only writes one
// byte to a pipe). Create one, on the main thread, after the application object.
class TerminationSignals final : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    // `signalNumber` (SIGUSR1, SIGUSR2, SIGHUP) is reported as well, as itself.
    void alsoOn(int signalNumber);

signals:
    // `signalNumber` is SIGTERM, SIGINT or one given to alsoOn.
    void terminationRequested(int signalNumber);

private:
    void drain();
    std::vector<int> also_;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace platform
