#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace platform {

// Turns SIGTERM and SIGINT into an event on the main loop (the handler itself only writes one
// byte to a pipe). Create one, on the main thread, after the application object.
class TerminationSignals final : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    // `signalNumber` is SIGTERM or SIGINT.
    void terminationRequested(int signalNumber);

private:
    void drain();
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace platform
