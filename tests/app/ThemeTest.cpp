/*
 * Checks the theme's stored values, colours and palette, then the symbol font and the placing of
 * the tray popup. The KXTheme tests share one process-wide instance whose mode, preferences and
 * desktop setting carry over from test to test. A test therefore sets the state it depends on, and
 * those that change the mode leave it at automatic.
 */
#include "Brenmoralix/frame/Theme.h"

#include "platform/prefs/MemoryPreferences.h"
#include "platform/symbols/SymbolTable.h"
#include "platform/tray/PopupPanel.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QGuiApplication>
#include <QRawFont>

namespace {

// Parsing is exact, with no trimming or change of case, so "Dark" and "dark " give no value.
// `storedThemeMode` is the tolerant layer above it: a missing or unreadable preference becomes
// automatic.
TEST(ThemeMode, RawValuesAreExact) {
    EXPECT_EQ(themeModeFromRawValue("dark"), ThemeMode::dark);
    EXPECT_EQ(themeModeFromRawValue("light"), ThemeMode::light);
    EXPECT_EQ(themeModeFromRawValue("automatic"), ThemeMode::automatic);
    for (const char* text : {"Dark", "", "night", "dark "})
        EXPECT_EQ(themeModeFromRawValue(text), std::nullopt) << text;
    EXPECT_EQ(storedThemeMode(std::nullopt), ThemeMode::automatic);
    EXPECT_EQ(storedThemeMode(QStringLiteral("Dark")), ThemeMode::automatic);
}

// The second argument is the desktop's preference. An explicit mode overrides it, and automatic
// falls back to light when the desktop gives no answer.
TEST(ThemeMode, AutomaticFollowsTheDesktopWhereItCanBeRead) {
    EXPECT_FALSE(resolvesToDark(ThemeMode::light, true));
    EXPECT_TRUE(resolvesToDark(ThemeMode::dark, false));
    EXPECT_TRUE(resolvesToDark(ThemeMode::automatic, true));
    EXPECT_FALSE(resolvesToDark(ThemeMode::automatic, false));
    EXPECT_FALSE(resolvesToDark(ThemeMode::automatic, std::nullopt));
}

TEST(KXTheme, TheChoiceIsKeptUnderBxThemeAndChangesTheScheme) {
    platform::MemoryPreferences preferences;
    // Written before the store is attached, because usePreferences() is what loads the saved mode.
    preferences.setString(QString(kThemePreferenceKey), QStringLiteral("dark"));
    KXTheme& theme = KXTheme::instance();
    // With the desktop set to light, the dark result below can come just from the stored choice,
    // and the later switch to automatic must give light.
    theme.setDesktopPrefersDark(false);
    theme.usePreferences(&preferences);
    EXPECT_EQ(theme.themeMode(), ThemeMode::dark);
    EXPECT_TRUE(theme.isDark());
    EXPECT_EQ(theme.podFill(), QColor::fromRgbF(1, 1, 1, 0.05));
    EXPECT_EQ(theme.podStroke(), QColor::fromRgbF(1, 1, 1, 0.08));

    theme.setThemeMode(ThemeMode::automatic);
    EXPECT_EQ(preferences.stringValue(QString(kThemePreferenceKey)), QStringLiteral("automatic"));
    EXPECT_FALSE(theme.isDark());
    EXPECT_EQ(theme.podFill(), QColor::fromRgbF(0, 0, 0, 0.03));
    EXPECT_EQ(theme.podStroke(), QColor::fromRgbF(0, 0, 0, 0.06));
    // The store is a local variable and the theme outlives it, so the pointer is withdrawn before
    // the test returns.
    theme.usePreferences(nullptr);
}

// The controls (slider, switch) draw with the application's palette: it follows the appearance, so
// that a dark card has dark tracks and no light grey control on it.
TEST(KXTheme, TheControlsFollowTheAppearance) {
    KXTheme& theme = KXTheme::instance();
    theme.usePreferences(nullptr);
    theme.setThemeMode(ThemeMode::dark);
    // Read straight after the mode change without handling events, so the application's palette
    // has to be updated within setThemeMode().
    const QPalette dark = QGuiApplication::palette();
    EXPECT_LT(dark.color(QPalette::Midlight).lightness(), 100); // the slider's track, the switch's groove
    EXPECT_LT(dark.color(QPalette::Base).lightness(), 60);
    EXPECT_GT(dark.color(QPalette::Text).lightness(), 200);
    EXPECT_EQ(dark.color(QPalette::Highlight), theme.accent());

    theme.setThemeMode(ThemeMode::light);
    const QPalette light = QGuiApplication::palette();
    EXPECT_GT(light.color(QPalette::Midlight).lightness(), 180);
    EXPECT_GT(light.color(QPalette::Base).lightness(), 240);
    EXPECT_LT(light.color(QPalette::Text).lightness(), 60);
    theme.setThemeMode(ThemeMode::automatic);
}

TEST(KXTheme, FixedColours) {
    const KXTheme& theme = KXTheme::instance();
    // Compared as 8-bit RGB: QColor's own equality looks at 16-bit channels, where a colour built
    // from fractions can differ from one built from integers though both show the same byte.
    EXPECT_EQ(theme.batteryGreen().rgb(), QColor(52, 199, 89).rgb());
    EXPECT_EQ(theme.batteryWarning().rgb(), QColor(255, 204, 0).rgb());
    EXPECT_EQ(theme.batteryDanger().rgb(), QColor(255, 59, 48).rgb());
    EXPECT_EQ(theme.orange().rgb(), QColor(255, 153, 0).rgb());
    EXPECT_EQ(theme.color("warning"), theme.batteryWarning());
    // An unknown role name falls back to the primary label's colour instead of an invalid one.
    EXPECT_EQ(theme.color("no such role"), theme.primaryLabel());
}

// Words in every role's text colour, and in the secondary grey, read at 4.5:1 at least on the window,
// a card on it and a popup's face in both appearances; the grey stays quieter than the primary words.
// The role's own colour stays as it is for fills and symbols.
TEST(KXTheme, EveryRolesWordsReadAtAALevelOnTheThemesFaces) {
    KXTheme& theme = KXTheme::instance();
    theme.usePreferences(nullptr);
    // Flattens a translucent colour onto an opaque one, as contrast has to be measured between the
    // colours really seen. Black at alpha 0.03 over pure white gives 0.97 in each channel.
    const auto over = [](const QColor& top, const QColor& under) {
        const double a = top.alphaF();
        return QColor::fromRgbF(top.redF() * a + under.redF() * (1 - a), top.greenF() * a + under.greenF() * (1 - a),
                                top.blueF() * a + under.blueF() * (1 - a));
    };
    for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
        theme.setThemeMode(mode);
        const char* const name = mode == ThemeMode::dark ? "dark" : "light";
        // A card's fill is nearly transparent, so its face is computed over the window's
        // background.
        const QColor faces[] = {theme.windowBackground(), over(theme.podFill(), theme.windowBackground()),
                                theme.popupFill()};
        const QVariantMap words = theme.roleTextColors();
        // Equal sizes make sure that no role is without a text colour; the loop below would not
        // notice a missing one.
        EXPECT_EQ(words.size(), theme.roleColors().size());
        for (auto role = words.cbegin(); role != words.cend(); ++role)
            for (const QColor& face : faces) {
                const QColor text = over(role.value().value<QColor>(), face);
                EXPECT_GE(KXTheme::contrastRatio(text, face), 4.5)
                    << name << " " << role.key().toStdString() << " on " << face.name().toStdString();
            }
        for (const QColor& face : faces) {
            const double secondary = KXTheme::contrastRatio(over(theme.secondaryLabel(), face), face);
            EXPECT_GE(secondary, 4.5) << name << " secondary on " << face.name().toStdString();
            // The grey may reach at most 60% of the primary words' contrast. Together with the
            // minimum of 4.5 this forces the primary contrast above 7.5; a primary at 15 would
            // allow the grey anything from 4.5 to just under 9.
            EXPECT_LT(secondary, KXTheme::contrastRatio(over(theme.primaryLabel(), face), face) * 0.6) << name;
        }
        EXPECT_EQ(theme.roleColors().value(QStringLiteral("accent")).value<QColor>(), theme.accent());
    }
    theme.setThemeMode(ThemeMode::automatic);
}

TEST(Symbols, EveryNameHasAGlyphInTheFont) {
    const QString family = platform::symbols::fontFamily();
    ASSERT_FALSE(family.isEmpty()) << platform::symbols::fontPath().toStdString();
    const QRawFont font(platform::symbols::fontPath(), 16);
    for (const QString& name : platform::symbols::knownNames()) {
        const auto glyph = platform::symbols::glyph(name);
        ASSERT_TRUE(glyph.has_value());
        // Converted to UCS-4 first because a code point above 0xFFFF takes two QChars, and the
        // font has to be asked about the whole character.
        EXPECT_TRUE(font.supportsCharacter(glyph->toUcs4().front())) << name.toStdString();
    }
    EXPECT_EQ(platform::symbols::glyph("no.such.symbol"), std::nullopt);
}

TEST(PopupPanel, HangsFromTheIconAndStaysOnScreen) {
    const QRect screen(0, 0, 1920, 1080);
    const QSize panel(400, 600);
    struct Case {
        QRect anchor;
        QPoint expected;
    };
    // The first case traced: QRect::center() of an anchor at 1000, 24 wide, is 1011, less half the
    // panel's 400 is 811; the top is the anchor's 24 plus a gap of 4. Above a bottom panel the top
    // is 1056 - 600 - 4 = 452. At the right edge 1909 - 200 = 1709 would overflow, so x is held to
    // 1920 - 400 = 1520. An empty anchor keeps the same gap from the corner: 1920 - 400 - 4 =
    // 1516.
    const std::vector<Case> cases{
        {QRect(1000, 0, 24, 24), QPoint(811, 28)},     // top bar: below, centred
        {QRect(1000, 1056, 24, 24), QPoint(811, 452)}, // bottom panel: above
        {QRect(1900, 0, 20, 24), QPoint(1520, 28)},    // right edge: pushed in
        {QRect(0, 0, 20, 24), QPoint(0, 28)},          // left edge
        {QRect(), QPoint(1516, 4)},                    // position unknown: top-right corner
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::tray::popupPosition(c.anchor, panel, screen), c.expected);
}

} // namespace
