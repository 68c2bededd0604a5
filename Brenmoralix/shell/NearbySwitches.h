#pragma once

#include <QObject>
#include <QString>

#include <functional>

class BLETransport;
class ModelSettings;
namespace devicesync {
class LocalSyncTransport;
}

// Keeps the nearby channels as the user's two switches say, from the start and at once on every
// change: the local network's listener listens while its switch is on and is closed (with every
// peer it took) when it goes off; the Bluetooth LE peripheral advertises while its switch is on and
// takes its service off the air when it goes off. Turned on again, each starts as at launch.
// Main thread only; the switches and both transports outlive it.
class NearbySwitches final {
public:
    NearbySwitches(ModelSettings& settings, devicesync::LocalSyncTransport& localNetwork, BLETransport& bluetooth,
                   std::function<QString()> localDeviceID);

private:
    void applyLocalNetwork();
    void applyBluetooth();

    ModelSettings& settings_;
    devicesync::LocalSyncTransport& localNetwork_;
    BLETransport& bluetooth_;
    std::function<QString()> localDeviceID_;
    // Disconnects the switches' signals when this goes.
    QObject context_;
};
