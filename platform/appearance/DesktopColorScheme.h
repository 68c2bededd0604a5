#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QVariant>

#include <optional>

namespace platform::appearance {

// The desktop's light or dark preference, the effective appearance that an application set to
// "automatic" follows. Read from the XDG desktop portal's settings ("org.freedesktop.appearance",
// "color-scheme": 1 prefers dark, 2 prefers light, 0 no preference) and followed through its change
// signal while the application runs. Where no portal answers, or it states no preference, the
// answer is nothing and the caller uses what else it knows. Main thread only.
class DesktopColorScheme final : public QObject {
    Q_OBJECT
public:
    // Asks the portal on `bus` (the session bus in the application); the answer arrives later,
    // announced by changed().
    explicit DesktopColorScheme(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

    // True for dark, false for light, nothing when the desktop does not say.
    std::optional<bool> prefersDark() const { return prefersDark_; }

    // The portal's value of "color-scheme" as a preference (exposed for its callers' tests).
    static std::optional<bool> fromPortalValue(const QVariant& value);

signals:
    void changed();

private slots:
    // SettingChanged(namespace, key, value) of the portal.
    void onSettingChanged(const QDBusMessage& message);

private:
    void apply(const QVariant& value);

    QDBusConnection bus_;
    std::optional<bool> prefersDark_;
};

} // namespace platform::appearance
