/*
 * Passes each call to a wrapped registry and changes only what a browse reports, so a consumer
 * sees the given forged entries ahead of the real ones. Publishing and the listen address come
 * straight from the wrapped registry, which is held by reference and has to outlive this object.
 */
#pragma once

#include "platform/discovery/ServiceDiscovery.h"

#include <memory>
#include <vector>

// The browse results of another registry with forged entries listed before them.
class ForgedFirst final : public platform::discovery::ServiceDiscovery {
public:
    ForgedFirst(platform::discovery::ServiceDiscovery& real, std::vector<platform::discovery::ServiceEntry> forged)
        : real_(real), forged_(std::move(forged)) {}
    std::unique_ptr<platform::discovery::Publication>
    publish(const QString& type, quint16 port, const QMap<QString, QString>& txt, QString* error) override {
        return real_.publish(type, port, txt, error);
    }
    QHostAddress listenAddress() const override { return real_.listenAddress(); }
    std::unique_ptr<platform::discovery::Browse>
    browse(const QString& type,
           std::function<void(const std::vector<platform::discovery::ServiceEntry>&)> onResults) override {
        // The callback reads forged_ through this, so the object must stay alive while the browse
        // can still report. The forged entries are copied afresh for each report and never pile
        // up.
        return real_.browse(type, [this, onResults](const std::vector<platform::discovery::ServiceEntry>& entries) {
            std::vector<platform::discovery::ServiceEntry> all = forged_;
            all.insert(all.end(), entries.begin(), entries.end());
            onResults(all);
        });
    }

private:
    platform::discovery::ServiceDiscovery& real_;
    std::vector<platform::discovery::ServiceEntry> forged_;
};
