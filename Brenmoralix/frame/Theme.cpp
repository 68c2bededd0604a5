/*
 * Turns the user's choice and the desktop's scheme into one dark-or-light answer and derives the
 * colours from it on each call, so no colour is cached that could go stale. The three ways that
 * answer can change (preferences attached, desktop scheme set, mode chosen) compare isDark()
 * before and after, and only a flip repaints the application, the registered windows and then the
 * bindings. Colours for words and prominent fills are further shifted in small steps until their
 * measured contrast is high enough.
 */
#include "Brenmoralix/frame/Theme.h"

#include "platform/prefs/Preferences.h"
#include "platform/symbols/SymbolTable.h"

#include <algorithm>
#include <cmath>

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlEngine>
#include <QVariantMap>

// These strings are what the preferences hold: changing one makes choices already stored under it
// read as automatic.
QString rawValue(ThemeMode mode) {
    switch (mode) {
    case ThemeMode::light:
        return QStringLiteral("light");
    case ThemeMode::dark:
        return QStringLiteral("dark");
    case ThemeMode::automatic:
        break;
    }
    return QStringLiteral("automatic");
}

std::optional<ThemeMode> themeModeFromRawValue(const QString& text) {
    // Matching against rawValue() itself keeps reading and writing in step; a new mode has to join
    // this list or its stored text will not be recognised.
    for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark, ThemeMode::automatic}) {
        if (rawValue(mode) == text)
            return mode;
    }
    return std::nullopt;
}

ThemeMode storedThemeMode(const std::optional<QString>& stored) {
    if (!stored)
        return ThemeMode::automatic;
    return themeModeFromRawValue(*stored).value_or(ThemeMode::automatic);
}

QVariantList themeModeOptions() {
    const auto option = [](ThemeMode mode, const char* icon, const QString& name) {
        return QVariantMap{{QStringLiteral("mode"), static_cast<int>(mode)},
                           {QStringLiteral("icon"), QString::fromLatin1(icon)},
                           {QStringLiteral("name"), name}};
    };
    return {option(ThemeMode::light, "sun.max", QObject::tr("Light appearance")),
            option(ThemeMode::dark, "moon", QObject::tr("Dark appearance")),
            option(ThemeMode::automatic, "circle.lefthalf.filled", QObject::tr("Automatic appearance"))};
}

bool resolvesToDark(ThemeMode mode, std::optional<bool> desktopPrefersDark) {
    switch (mode) {
    case ThemeMode::light:
        return false;
    case ThemeMode::dark:
        return true;
    case ThemeMode::automatic:
        break;
    }
    return desktopPrefersDark.value_or(false);
}

std::optional<bool> desktopPrefersDark() {
    const QString gtkTheme = qEnvironmentVariable("GTK_THEME");
    // A non-empty GTK_THEME decides alone: "Adwaita:dark" and "Yaru-dark" give true, while plain
    // "Adwaita" gives false without a look at the palette.
    if (!gtkTheme.isEmpty())
        return gtkTheme.contains(QLatin1String(":dark"), Qt::CaseInsensitive) ||
               gtkTheme.endsWith(QLatin1String("-dark"), Qt::CaseInsensitive);
    if (!qGuiApp)
        return std::nullopt;
    const QPalette palette = QGuiApplication::palette();
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

// At this point the mode is automatic and no desktop scheme is known, so the first palette is the
// light one. Without an application object the palette waits for the next change of appearance.
KXTheme::KXTheme() {
    if (qGuiApp)
        QGuiApplication::setPalette(controlPalette());
}

namespace {

// Writes `palette` into a window's own palette (a Qt Quick palette object), role by role.
void paintWindow(QObject* window, const QPalette& palette) {
    // An object without a "palette" property yields an invalid variant, hence null here, and is
    // left as it is.
    auto* target = window->property("palette").value<QObject*>();
    if (!target)
        return;
    // The names must match the palette object's properties exactly: setProperty() with an unknown
    // name raises no error, it merely adds a dynamic property that no control reads.
    static const std::pair<const char*, QPalette::ColorRole> roles[] = {
        {"window", QPalette::Window},
        {"windowText", QPalette::WindowText},
        {"base", QPalette::Base},
        {"alternateBase", QPalette::AlternateBase},
        {"text", QPalette::Text},
        {"button", QPalette::Button},
        {"buttonText", QPalette::ButtonText},
        {"light", QPalette::Light},
        {"midlight", QPalette::Midlight},
        {"mid", QPalette::Mid},
        {"dark", QPalette::Dark},
        {"shadow", QPalette::Shadow},
        {"highlight", QPalette::Highlight},
        {"highlightedText", QPalette::HighlightedText},
        {"placeholderText", QPalette::PlaceholderText},
        {"toolTipBase", QPalette::ToolTipBase},
        {"toolTipText", QPalette::ToolTipText},
    };
    for (const auto& [name, role] : roles)
        target->setProperty(name, palette.color(role));
}

} // namespace

// Palettes go out before the signal, so a handler of appearanceChanged() finds the controls'
// colours already in step with the theme's.
void KXTheme::appearanceDidChange() {
    const QPalette palette = controlPalette();
    if (qGuiApp)
        QGuiApplication::setPalette(palette);
    // Destroyed windows leave null pointers in the list; they have to go first, as paintWindow()
    // dereferences what it is given.
    paintedWindows_.removeAll(nullptr);
    for (const QPointer<QObject>& window : std::as_const(paintedWindows_))
        paintWindow(window, palette);
    emit appearanceChanged();
}

void KXTheme::paintControlsOf(QObject* window) {
    if (!window)
        return;
    paintedWindows_.removeAll(nullptr);
    // Calling again for the same window repaints it without listing it twice. The list holds weak
    // pointers and does not keep a window alive.
    if (!paintedWindows_.contains(window))
        paintedWindows_.append(window);
    paintWindow(window, controlPalette());
}

// Roles are filled by what the controls draw with them, not by their names: Window is the handles'
// colour, so it is a light grey even in dark mode, and Dark carries the accent. Setting a role
// without naming a colour group covers the active, inactive and disabled groups alike.
QPalette KXTheme::controlPalette() const {
    const bool dark = isDark();
    const QColor text = dark ? QColor(235, 235, 235) : QColor(29, 29, 31);
    QPalette palette;
    palette.setColor(QPalette::Window, dark ? QColor(205, 205, 210) : QColor(255, 255, 255)); // handles
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, controlBackground());
    palette.setColor(QPalette::AlternateBase, windowBackground());
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, dark ? QColor(58, 58, 60) : QColor(229, 229, 234));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Light, dark ? QColor(235, 235, 240) : QColor(255, 255, 255));
    palette.setColor(QPalette::Midlight, dark ? QColor(72, 72, 74) : QColor(209, 209, 214)); // tracks
    palette.setColor(QPalette::Mid, dark ? QColor(99, 99, 102) : QColor(174, 174, 178));     // outlines
    palette.setColor(QPalette::Dark, accent());                                              // fills
    palette.setColor(QPalette::Shadow, QColor(0, 0, 0));
    palette.setColor(QPalette::Highlight, accent());
    palette.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
    palette.setColor(QPalette::PlaceholderText, secondaryLabel());
    palette.setColor(QPalette::ToolTipBase, controlBackground());
    palette.setColor(QPalette::ToolTipText, text);
    return palette;
}

KXTheme& KXTheme::instance() {
    static KXTheme* theme = new KXTheme; // lives as long as the process; QML never owns it
    return *theme;
}

KXTheme* KXTheme::create(QQmlEngine*, QJSEngine*) {
    KXTheme* theme = &instance();
    // Otherwise the engine would delete the singleton along with itself, and instance() would go
    // on handing out a dangling reference.
    QQmlEngine::setObjectOwnership(theme, QQmlEngine::CppOwnership);
    return theme;
}

void KXTheme::usePreferences(platform::Preferences* preferences) {
    preferences_ = preferences;
    // Taken before themeMode_ changes, since isDark() is computed from it at each call.
    const bool wasDark = isDark();
    const ThemeMode stored =
        storedThemeMode(preferences_ ? preferences_->stringValue(kThemePreferenceKey) : std::nullopt);
    // Assigned directly instead of through setThemeMode(), which would write the value back:
    // merely reading an absent or unknown choice must not store "automatic" over it.
    if (stored != themeMode_) {
        themeMode_ = stored;
        emit themeModeChanged();
    }
    if (wasDark != isDark())
        appearanceDidChange();
}

// With light or dark chosen explicitly the new value is only remembered, and shows once the mode
// is automatic again.
void KXTheme::setDesktopPrefersDark(std::optional<bool> prefersDark) {
    const bool wasDark = isDark();
    desktopPrefersDark_ = prefersDark;
    if (wasDark != isDark())
        appearanceDidChange();
}

void KXTheme::setThemeMode(ThemeMode mode) {
    // Saved before the equality check, so that picking the mode already in force, such as the
    // initial automatic, still records it as a choice.
    if (preferences_)
        preferences_->setString(kThemePreferenceKey, rawValue(mode));
    if (mode == themeMode_)
        return;
    const bool wasDark = isDark();
    themeMode_ = mode;
    // Handlers of this signal already get the new isDark(), but the palettes follow only in the
    // next step. Going from automatic to dark on a dark desktop emits this signal alone.
    emit themeModeChanged();
    if (wasDark != isDark())
        appearanceDidChange();
}

QColor KXTheme::primaryLabel() const {
    return isDark() ? QColor::fromRgbF(1, 1, 1, 0.85) : QColor::fromRgbF(0, 0, 0, 0.85);
}

QColor KXTheme::secondaryLabel() const {
    // Words at 4.5:1 at least on the window, a card and a popup in both appearances, with room for a
    // small face's antialiased strokes; half black read 3.8:1 on a light card.
    return isDark() ? QColor::fromRgbF(1, 1, 1, 0.55) : QColor::fromRgbF(0, 0, 0, 0.6);
}

QColor KXTheme::controlBackground() const {
    return isDark() ? QColor(30, 30, 30) : QColor(255, 255, 255);
}

QColor KXTheme::windowBackground() const {
    return isDark() ? QColor(36, 36, 38) : QColor(236, 236, 236);
}

QString KXTheme::roundedFamily() const {
    // No rounded system face on Linux; DejaVu Sans is always there (fonts-dejavu-core).
    return QStringLiteral("DejaVu Sans");
}

QFont KXTheme::titleFont() const {
    QFont font(roundedFamily());
    font.setPixelSize(22);
    font.setWeight(QFont::Bold);
    return font;
}

QFont KXTheme::headlineFont() const {
    QFont font(roundedFamily());
    font.setPixelSize(13);
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont KXTheme::captionFont() const {
    QFont font(roundedFamily());
    font.setPixelSize(11);
    return font;
}

QString KXTheme::symbolFamily() const {
    return platform::symbols::fontFamily();
}

// Names match exactly and case-sensitively.
QColor KXTheme::color(const QString& role) const {
    if (role == QLatin1String("green"))
        return batteryGreen();
    if (role == QLatin1String("warning"))
        return batteryWarning();
    if (role == QLatin1String("danger"))
        return batteryDanger();
    if (role == QLatin1String("accent"))
        return accent();
    if (role == QLatin1String("orange"))
        return orange();
    if (role == QLatin1String("blue"))
        return systemBlue();
    if (role == QLatin1String("secondary"))
        return secondaryLabel();
    // The system colours the insight pages name, in their light and dark forms.
    if (role == QLatin1String("red"))
        return isDark() ? QColor(255, 69, 58) : QColor(255, 59, 48);
    if (role == QLatin1String("yellow"))
        return isDark() ? QColor(255, 214, 10) : QColor(255, 204, 0);
    if (role == QLatin1String("teal"))
        return isDark() ? QColor(64, 200, 224) : QColor(48, 176, 199);
    if (role == QLatin1String("indigo"))
        return isDark() ? QColor(94, 92, 230) : QColor(88, 86, 214);
    // One orange for both appearances: hue 0.08 is about 29 degrees.
    if (role == QLatin1String("charge"))
        return QColor::fromHsvF(0.08f, 0.9f, 0.9f);
    // "primary" has no branch of its own and arrives here together with the unknown names.
    return primaryLabel();
}

namespace {
// The keys of both role maps. A role added to color() but not here stays missing from the maps
// that bindings read.
const char* const kRoles[] = {"green",  "warning", "danger", "accent", "orange",  "blue",     "red",
                              "yellow", "teal",    "indigo", "charge", "primary", "secondary"};
} // namespace

QVariantMap KXTheme::roleColors() const {
    QVariantMap colors;
    for (const char* role : kRoles)
        colors.insert(QLatin1String(role), color(QLatin1String(role)));
    return colors;
}

QColor KXTheme::textColor(const QString& role) const {
    // Each step only darkens on a light face or lightens on a dark one, so what reads on one face
    // still reads on those before it.
    QColor text = readableOn(color(role), Qt::transparent);
    // The transparent background above stood for the bare card; the window, the popup and the wash
    // follow, each starting from the colour the previous step returned.
    text = readableOn(text, windowBackground());
    text = readableOn(text, popupFill());
    // Banners and badges lay their words on a faint wash of the words' own colour.
    return readableOn(text, withOpacity(color(role), 0.15));
}

QVariantMap KXTheme::roleTextColors() const {
    QVariantMap colors;
    for (const char* role : kRoles)
        colors.insert(QLatin1String(role), textColor(QLatin1String(role)));
    return colors;
}

QString KXTheme::glyph(const QString& systemName) const {
    return platform::symbols::glyph(systemName).value_or(QString());
}

// Undoes the sRGB curve of each channel, weighs the channels into a luminance and compares the
// two, lighter over darker, so the order of arguments is irrelevant. White on black gives (1 +
// 0.05) / (0 + 0.05) = 21. Alpha is ignored, so callers flatten translucent colours first.
double KXTheme::contrastRatio(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor KXTheme::prominentFill(const QColor& tint) const {
    QColor fill = tint.toRgb();
    fill.setAlphaF(1);
    // Darkened in small steps, keeping the hue: the fill stays recognisably its colour.
    for (int step = 0; step < 40 && contrastRatio(fill, Qt::white) < 4.5; ++step)
        fill = fill.darker(106);
    return fill;
}

namespace {

// `top` laid over the opaque `under`.
QColor over(const QColor& top, const QColor& under) {
    // The result is opaque: an alpha of 1 gives `top` unchanged, 0 gives `under`. The alpha of
    // `under` itself is not looked at.
    const double a = top.alphaF();
    return QColor::fromRgbF(top.redF() * a + under.redF() * (1 - a), top.greenF() * a + under.greenF() * (1 - a),
                            top.blueF() * a + under.blueF() * (1 - a));
}

} // namespace

QColor KXTheme::cardFace() const {
    // In light mode, black at 3 % over 236 gives a grey of about 229; in dark mode, white at 5 %
    // over (36, 36, 38) gives about (47, 47, 49).
    return over(podFill(), windowBackground());
}

QColor KXTheme::focusRing() const {
    QColor ring = accent();
    if (isDark())
        return ring;
    const QColor card = cardFace();
    // On the light card the accent begins near 3.2:1, and a single step takes it to about 3.5:1,
    // past the threshold.
    for (int step = 0; step < 10 && contrastRatio(ring, card) < 3.4; ++step)
        ring = ring.darker(106);
    return ring;
}

QColor KXTheme::readableOn(const QColor& tint, const QColor& background) const {
    // Both colours are flattened before measuring: the background onto the card, then the tint
    // onto that face. The returned text colour is therefore opaque even for a translucent tint.
    const QColor face = over(background.toRgb(), cardFace());
    QColor text = over(tint.toRgb(), face);
    // A face counts as light when black stands out from it more than white does. The light card
    // (229) has about 16.7:1 with black against 1.3:1 with white; the dark one (47) has about
    // 1.6:1 against 13.4:1.
    const bool lightFace = contrastRatio(face, Qt::black) > contrastRatio(face, Qt::white);
    // In small steps, keeping the hue: the text stays recognisably its colour. A little past 4.5:1,
    // as the card under a translucent face may be a shade off the one counted here.
    for (int step = 0; step < 40 && contrastRatio(text, face) < 4.7; ++step)
        text = lightFace ? text.darker(106) : text.lighter(106);
    return text;
}

QColor KXTheme::withOpacity(const QColor& color, double opacity) const {
    QColor result = color;
    // Scales the alpha the colour already has instead of replacing it: a half-transparent colour
    // at 0.5 ends at 0.25.
    result.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return result;
}
