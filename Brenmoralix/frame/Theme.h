#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPalette>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace platform {
class Preferences;
}

// The user's appearance choice, kept under "bx.theme" as its raw text.
namespace ThemeModes {
Q_NAMESPACE
QML_NAMED_ELEMENT(ThemeMode)
enum class ThemeMode { light, dark, automatic };
Q_ENUM_NS(ThemeMode)
} // namespace ThemeModes
using ThemeModes::ThemeMode;

inline constexpr QLatin1StringView kThemePreferenceKey{"bx.theme"};

QString rawValue(ThemeMode mode);
// Exact and case-sensitive: "Dark" is no mode.
std::optional<ThemeMode> themeModeFromRawValue(const QString& text);
// The stored choice; nothing stored, or text that is no mode, reads as automatic.
ThemeMode storedThemeMode(const std::optional<QString>& stored);
// The appearance switchers' buttons, one per mode in declaration order: "mode" (as KXTheme.themeMode
// takes it), "icon" (its symbol) and "name" (its accessible name).
QVariantList themeModeOptions();
// Whether to draw dark: the choice itself, or for automatic the desktop's scheme when it can be
// read (light when it cannot).
bool resolvesToDark(ThemeMode mode, std::optional<bool> desktopPrefersDark);

// The desktop's colour scheme, where it can be read: GTK_THEME naming a dark variant, else the
// application palette (a window colour darker than its text).
std::optional<bool> desktopPrefersDark();

// Every colour, gradient stop and font of the application, and the appearance in force. QML reads
// it as the singleton KXTheme; C++ through instance(). Lives on the main thread.
class KXTheme final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    // The fixed colours.
    Q_PROPERTY(QColor batteryGreen READ batteryGreen CONSTANT)
    Q_PROPERTY(QColor batteryWarning READ batteryWarning CONSTANT)
    Q_PROPERTY(QColor batteryDanger READ batteryDanger CONSTANT)
    Q_PROPERTY(QColor accent READ accent CONSTANT)
    Q_PROPERTY(QColor orange READ orange CONSTANT)
    // The system's blue is a shade lighter in dark mode.
    Q_PROPERTY(QColor systemBlue READ systemBlue NOTIFY appearanceChanged)

    // The user's choice and what it resolves to.
    Q_PROPERTY(ThemeModes::ThemeMode themeMode READ themeMode WRITE setThemeMode NOTIFY themeModeChanged)
    Q_PROPERTY(bool isDark READ isDark NOTIFY appearanceChanged)

    // The colours that follow the scheme.
    Q_PROPERTY(QColor primaryLabel READ primaryLabel NOTIFY appearanceChanged)
    Q_PROPERTY(QColor secondaryLabel READ secondaryLabel NOTIFY appearanceChanged)
    Q_PROPERTY(QColor controlBackground READ controlBackground NOTIFY appearanceChanged)
    Q_PROPERTY(QColor windowBackground READ windowBackground NOTIFY appearanceChanged)
    Q_PROPERTY(QColor podFill READ podFill NOTIFY appearanceChanged)
    Q_PROPERTY(QColor podStroke READ podStroke NOTIFY appearanceChanged)
    // What a card (Pod) shows on the window: its fill over the window's colour.
    Q_PROPERTY(QColor cardFace READ cardFace NOTIFY appearanceChanged)
    Q_PROPERTY(QColor glassyFill READ glassyFill NOTIFY appearanceChanged)
    Q_PROPERTY(QColor glassyStroke READ glassyStroke NOTIFY appearanceChanged)
    // The application's own controls (ThemeSwitch, ThemeSlider, SegmentedPicker, ThemeButton).
    Q_PROPERTY(QColor controlTrack READ controlTrack NOTIFY appearanceChanged)
    Q_PROPERTY(QColor controlKnob READ controlKnob NOTIFY appearanceChanged)
    Q_PROPERTY(QColor controlStroke READ controlStroke NOTIFY appearanceChanged)
    Q_PROPERTY(QColor buttonFill READ buttonFill NOTIFY appearanceChanged)
    Q_PROPERTY(QColor segmentTrack READ segmentTrack NOTIFY appearanceChanged)
    Q_PROPERTY(QColor segmentSelected READ segmentSelected NOTIFY appearanceChanged)
    // The face of a dialog or a drop-down list (PopupFace).
    Q_PROPERTY(QColor popupFill READ popupFill NOTIFY appearanceChanged)
    Q_PROPERTY(QColor focusRing READ focusRing NOTIFY appearanceChanged)
    // The colours of the view models' role names ("green", "secondary", …): what a binding reads.
    Q_PROPERTY(QVariantMap roleColors READ roleColors NOTIFY appearanceChanged)
    // The same roles as the colours of words: each reads at 4.5:1 on the window, a card, a popup and
    // a faint wash of its own colour.
    Q_PROPERTY(QVariantMap roleTextColors READ roleTextColors NOTIFY appearanceChanged)

    // Fonts and the symbol font.
    Q_PROPERTY(QFont titleFont READ titleFont CONSTANT)
    Q_PROPERTY(QFont headlineFont READ headlineFont CONSTANT)
    Q_PROPERTY(QFont captionFont READ captionFont CONSTANT)
    Q_PROPERTY(QString roundedFamily READ roundedFamily CONSTANT)
    Q_PROPERTY(QString symbolFamily READ symbolFamily CONSTANT)
    Q_PROPERTY(int defaultSpacing READ defaultSpacing CONSTANT)

public:
    // The process's theme, created on first use.
    static KXTheme& instance();
    static KXTheme* create(class QQmlEngine*, class QJSEngine*);

    // Reads and keeps the choice in `preferences` (the application's domain). Until then the
    // choice lives in memory only.
    void usePreferences(platform::Preferences* preferences);
    // The desktop's scheme as the automatic mode follows it; re-read on palette changes.
    void setDesktopPrefersDark(std::optional<bool> prefersDark);

    QColor batteryGreen() const { return QColor::fromRgbF(52 / 255.0, 199 / 255.0, 89 / 255.0); }
    QColor batteryWarning() const { return QColor::fromRgbF(1.0, 0.8, 0.0); }
    QColor batteryDanger() const { return QColor::fromRgbF(1.0, 59 / 255.0, 48 / 255.0); }
    QColor accent() const { return QColor::fromRgbF(0.0, 0.48, 1.0); }
    QColor orange() const { return QColor::fromRgbF(1.0, 0.6, 0.0); }
    QColor systemBlue() const { return isDark() ? QColor(10, 132, 255) : QColor(0, 122, 255); }

    ThemeMode themeMode() const { return themeMode_; }
    void setThemeMode(ThemeMode mode);
    bool isDark() const { return resolvesToDark(themeMode_, desktopPrefersDark_); }

    QColor primaryLabel() const;
    QColor secondaryLabel() const;
    QColor controlBackground() const;
    QColor windowBackground() const;
    QColor podFill() const { return grey(isDark() ? 1.0 : 0.0, isDark() ? 0.05 : 0.03); }
    QColor podStroke() const { return grey(isDark() ? 1.0 : 0.0, isDark() ? 0.08 : 0.06); }
    QColor cardFace() const;
    QColor glassyFill() const { return grey(isDark() ? 0.15 : 0.98, isDark() ? 0.6 : 0.9); }
    QColor glassyStroke() const { return grey(isDark() ? 1.0 : 0.0, isDark() ? 0.12 : 0.08); }
    // A switch that is off and the part of a slider's track above its value.
    QColor controlTrack() const { return grey(isDark() ? 1.0 : 0.0, isDark() ? 0.16 : 0.12); }
    // Switch and slider knobs: white on light cards, a mid grey that stays quiet on dark ones.
    QColor controlKnob() const { return isDark() ? QColor(112, 112, 117) : QColor(255, 255, 255); }
    QColor controlStroke() const { return grey(isDark() ? 1.0 : 0.0, isDark() ? 0.14 : 0.16); }
    QColor buttonFill() const { return isDark() ? grey(1.0, 0.12) : QColor(255, 255, 255); }
    // A segmented picker's track: in dark mode sunk below the card, so that the raised chosen segment
    // stands out from it (on the switches' lighter track the two would be some 20 grey levels apart).
    QColor segmentTrack() const { return isDark() ? grey(0.0, 0.3) : controlTrack(); }
    // The chosen segment of a segmented picker, raised from its track. In dark mode as light as the
    // primary words on it allow at 4.5:1.
    QColor segmentSelected() const { return isDark() ? QColor(99, 99, 104) : QColor(255, 255, 255); }
    // Raised over the page: white on the light window, a grey lighter than the dark one.
    QColor popupFill() const { return isDark() ? QColor(48, 48, 50) : QColor(255, 255, 255); }
    // Opaque: at 3:1 at least against the light and the dark cards, where a faded ring was barely seen.
    // On the light ones the accent a shade deeper, as it stood at 3:1 exactly on a card and below it on
    // the faint grey of a row laid on one.
    QColor focusRing() const;

    QFont titleFont() const;
    QFont headlineFont() const;
    QFont captionFont() const;
    QString roundedFamily() const;
    QString symbolFamily() const;
    int defaultSpacing() const { return 8; }

    // The palette the Qt Quick controls draw with (slider track, fill and handle, switch, buttons),
    // made from this theme's colours. The theme sets it as the application's palette at every change
    // of appearance, so that no control keeps the platform's light grey on a dark card.
    QPalette controlPalette() const;
    // Gives `window`'s controls the control palette, now and at every change of appearance. The
    // controls' style takes its colours from the window, not from the application's palette, so
    // every window of the views calls this once it is made.
    Q_INVOKABLE void paintControlsOf(QObject* window);

    // A colour by the role name the view models give ("green", "warning", "danger", "accent", "orange",
    // "blue", "red", "yellow", "teal", "indigo", "charge", "primary", "secondary"); the primary label
    // colour for an unknown role. Not offered to QML: a binding does not see a call's answer change
    // with the appearance, so views look roles up in roleColors instead.
    QColor color(const QString& role) const;
    // Every role's colour by its name, announced again at each change of appearance.
    QVariantMap roleColors() const;
    // A role's colour for words (the primary label colour for an unknown role): the colour itself
    // where it reads at 4.5:1 on the window, a card on it, a popup's face and a wash of the colour at
    // 15 % on a card (a banner's or a badge's face), else darkened (light) or lightened (dark) until it
    // does. Fills and symbols keep the role's own colour.
    QColor textColor(const QString& role) const;
    // Every role's colour for words by its name, announced again at each change of appearance.
    QVariantMap roleTextColors() const;
    // The glyph of a system symbol name; empty for a name the symbol table lacks.
    Q_INVOKABLE QString glyph(const QString& systemName) const;
    // `color` at `opacity` (0...1).
    Q_INVOKABLE QColor withOpacity(const QColor& color, double opacity) const;
    // The fill of a prominent button in `tint`, under its white text: the tint itself where white on
    // it reads at 4.5:1 at least (the AA level for text), else the tint darkened until it does. The
    // system's orange, green and purple are too light for white text as they are.
    Q_INVOKABLE QColor prominentFill(const QColor& tint) const;
    // `tint` as text on `background`: the tint itself where it reads at 4.5:1 at least, else darkened
    // (on a light face) or lightened (on a dark one) until it does. A translucent (or transparent)
    // background counts as laid over a card on the window, where the pages put their controls. The
    // system's blue, orange and red are too light for text on a light card as they are.
    Q_INVOKABLE QColor readableOn(const QColor& tint, const QColor& background) const;
    // The contrast ratio of two opaque colours, 1 (the same) to 21 (black on white).
    static double contrastRatio(const QColor& a, const QColor& b);

signals:
    void themeModeChanged();
    void appearanceChanged();

private:
    KXTheme();
    // Emits appearanceChanged() and hands the controls their palette.
    void appearanceDidChange();
    static QColor grey(double level, double opacity) { return QColor::fromRgbF(level, level, level, opacity); }

    platform::Preferences* preferences_ = nullptr;
    ThemeMode themeMode_ = ThemeMode::automatic;
    std::optional<bool> desktopPrefersDark_;
    QList<QPointer<QObject>> paintedWindows_;
};
