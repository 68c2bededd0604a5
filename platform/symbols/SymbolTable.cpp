#include "platform/symbols/SymbolTable.h"

#include "platform/log/Logger.h"

#include <QFontDatabase>
#include <QGuiApplication>

#include <map>
#include <mutex>

namespace platform::symbols {
namespace {

// Code points of Material Design Icons 1.6 (the version in Debian 12).
const std::map<QString, char32_t>& table() {
    static const std::map<QString, char32_t> glyphs{
        {QStringLiteral("airplane"), 0xF01D},                    // airplane
        {QStringLiteral("airplane.circle"), 0xF01D},             // airplane (the font has no circled airplane)
        {QStringLiteral("applelogo"), 0xF035},                   // apple
        {QStringLiteral("applewatch"), 0xF589},                  // watch
        {QStringLiteral("arrow.down.circle"), 0xF048},           // arrow-down-bold-circle-outline
        {QStringLiteral("arrow.down.circle.fill"), 0xF047},      // arrow-down-bold-circle
        {QStringLiteral("arrow.down.doc"), 0xF21D},              // file-export
        {QStringLiteral("arrow.down.heart"), 0xF2D4},            // heart-broken
        {QStringLiteral("arrow.triangle.2.circlepath"), 0xF06A}, // autorenew
        {QStringLiteral("arrow.triangle.2.circlepath.circle.fill"), 0xF4E6}, // sync
        {QStringLiteral("arrow.up.circle.fill"), 0xF05F},                    // arrow-up-bold-circle
        {QStringLiteral("battery.100"), 0xF079},                             // battery
        {QStringLiteral("battery.25percent"), 0xF07B},                       // battery-20
        {QStringLiteral("bell.badge.fill"), 0xF09E},                         // bell-ring
        {QStringLiteral("bolt.badge.clock.fill"), 0xF150},                   // clock
        {QStringLiteral("bolt.circle"), 0xF241},                             // flash (the font has no circled flash)
        {QStringLiteral("bolt.fill"), 0xF241},                               // flash
        {QStringLiteral("bolt.heart.fill"), 0xF5F6},                         // heart-pulse
        {QStringLiteral("bolt.horizontal.fill"), 0xF4E1},                    // swap-horizontal
        {QStringLiteral("bolt.ring.closed"), 0xF084},                        // battery-charging
        {QStringLiteral("bolt.slash.fill"), 0xF243},                         // flash-off
        {QStringLiteral("box.truck.fill"), 0xF53D},                          // truck
        {QStringLiteral("brain"), 0xF335},                                   // lightbulb (the font has no brain)
        {QStringLiteral("brain.fill"), 0xF335},                              // lightbulb (the font has no brain)
        {QStringLiteral("cable.connector"), 0xF427},               // power-socket (the font has no cable connector)
        {QStringLiteral("calendar"), 0xF0ED},                      // calendar
        {QStringLiteral("calendar.badge.checkmark"), 0xF0EF},      // calendar-check
        {QStringLiteral("calendar.badge.clock"), 0xF0F0},          // calendar-clock
        {QStringLiteral("chart.bar.fill"), 0xF128},                // chart-bar
        {QStringLiteral("chart.line.downtrend.xyaxis"), 0xF533},   // trending-down
        {QStringLiteral("chart.line.uptrend.xyaxis"), 0xF535},     // trending-up
        {QStringLiteral("chart.xyaxis.line"), 0xF12A},             // chart-line
        {QStringLiteral("checkmark"), 0xF12C},                     // check
        {QStringLiteral("checkmark.circle"), 0xF5E1},              // check-circle-outline
        {QStringLiteral("checkmark.circle.fill"), 0xF5E0},         // check-circle
        {QStringLiteral("circle.dotted"), 0xF130},                 // checkbox-blank-circle-outline
        {QStringLiteral("circle.fill"), 0xF12F},                   // checkbox-blank-circle
        {QStringLiteral("circle.lefthalf.filled"), 0xF197},        // contrast-circle
        {QStringLiteral("clock"), 0xF150},                         // clock
        {QStringLiteral("cpu"), 0xF61A},                           // chip
        {QStringLiteral("desktopcomputer"), 0xF1C4},               // desktop-mac
        {QStringLiteral("exclamationmark.circle.fill"), 0xF028},   // alert-circle
        {QStringLiteral("exclamationmark.icloud.fill"), 0xF028},   // alert-circle (the font has no cloud with an alert)
        {QStringLiteral("exclamationmark.triangle"), 0xF02A},      // alert-outline
        {QStringLiteral("exclamationmark.triangle.fill"), 0xF026}, // alert
        {QStringLiteral("folder.badge.gearshape"), 0xF250},        // folder-lock
        {QStringLiteral("gauge.with.dots.needle.100percent"), 0xF29A}, // gauge
        {QStringLiteral("gear.badge.checkmark"), 0xF493},              // settings
        {QStringLiteral("gear.circle.fill"), 0xF493},                  // settings
        {QStringLiteral("gearshape.fill"), 0xF493},                    // settings
        {QStringLiteral("heart.fill"), 0xF2D1},                        // heart
        {QStringLiteral("icloud.fill"), 0xF15F},                       // cloud
        {QStringLiteral("icloud.slash"), 0xF164},                      // cloud-outline-off
        {QStringLiteral("info.circle"), 0xF2FD},                       // information-outline
        {QStringLiteral("info.circle.fill"), 0xF2FC},                  // information
        {QStringLiteral("iphone"), 0xF11C},                            // cellphone
        {QStringLiteral("iphone.radiowaves.left.and.right"), 0xF121},  // cellphone-link
        {QStringLiteral("laptopcomputer"), 0xF322},                    // laptop
        {QStringLiteral("leaf.fill"), 0xF32A},                         // leaf
        {QStringLiteral("lightbulb.fill"), 0xF335},                    // lightbulb
        {QStringLiteral("lock.calendar"), 0xF33E},                     // lock (the font has no calendar with a lock)
        {QStringLiteral("macbook"), 0xF322},                           // laptop
        {QStringLiteral("moon"), 0xF594},                              // weather-night
        {QStringLiteral("moon.fill"), 0xF594},                         // weather-night
        {QStringLiteral("moon.stars.fill"), 0xF594},                   // weather-night
        {QStringLiteral("paintbrush.fill"), 0xF0E3},                   // brush
        {QStringLiteral("pencil"), 0xF3EB},                            // pencil
        {QStringLiteral("person.crop.circle.fill"), 0xF009},           // account-circle
        {QStringLiteral("person.fill"), 0xF004},                       // account
        {QStringLiteral("plus.circle.fill"), 0xF417},                  // plus-circle
        {QStringLiteral("power"), 0xF425},                             // power
        {QStringLiteral("powerplug.portrait"), 0xF427},                // power-socket
        {QStringLiteral("questionmark.circle"), 0xF625},               // help-circle-outline
        {QStringLiteral("scalemass.fill"), 0xF472},                    // scale
        {QStringLiteral("shield.fill"), 0xF498},                       // shield
        {QStringLiteral("shippingbox.fill"), 0xF3D7},                  // package-variant-closed
        {QStringLiteral("sidebar.left"), 0xF35C},                      // menu
        {QStringLiteral("slider.horizontal.3"), 0xF62E},               // tune
        {QStringLiteral("slider.horizontal.below.square.and.square.filled"), 0xF62E}, // tune
        {QStringLiteral("sparkles"), 0xF068},                                         // auto-fix
        {QStringLiteral("stethoscope"), 0xF4D9},                                      // stethoscope
        {QStringLiteral("sun.max"), 0xF5A8},                                          // white-balance-sunny
        {QStringLiteral("tag.fill"), 0xF4F9},                                         // tag
        {QStringLiteral("thermometer"), 0xF50F},                                      // thermometer
        {QStringLiteral("trash"), 0xF1C0},                                            // delete
        {QStringLiteral("wand.and.stars"), 0xF068},                                   // auto-fix
        {QStringLiteral("xmark"), 0xF156},                                            // close
        {QStringLiteral("xmark.circle.fill"), 0xF159},                                // close-circle
        {QStringLiteral("xmark.octagon.fill"), 0xF15C},                               // close-octagon
    };
    return glyphs;
}

} // namespace

std::optional<QString> glyph(const QString& systemName) {
    const auto& glyphs = table();
    const auto found = glyphs.find(systemName);
    if (found == glyphs.end())
        return std::nullopt;
    const char32_t codePoint = found->second;
    return QString::fromUcs4(&codePoint, 1);
}

QStringList knownNames() {
    QStringList names;
    for (const auto& [name, codePoint] : table())
        names.append(name);
    return names;
}

QString fontPath() {
    const QString configured = qEnvironmentVariable("BRX_SYMBOL_FONT");
    if (!configured.isEmpty())
        return configured;
    return QStringLiteral("/usr/share/fonts/truetype/materialdesignicons-webfont/materialdesignicons-webfont.ttf");
}

QString fontFamily() {
    static std::once_flag loaded;
    static QString family;
    std::call_once(loaded, [] {
        // The system's font list first: a family registered again replaces the earlier file, so
        // this file then draws the glyphs. Listed after it, the compressed web copies of the same
        // font that the font package also installs would replace it, and each start would inflate
        // one of them instead of reading this file as it is.
        QFontDatabase::families();
        const int id = QFontDatabase::addApplicationFont(fontPath());
        const QStringList families = id < 0 ? QStringList{} : QFontDatabase::applicationFontFamilies(id);
        if (families.isEmpty()) {
            Logger(QStringLiteral("Symbols")).error(QStringLiteral("Cannot load the symbol font %1").arg(fontPath()));
            return;
        }
        family = families.first();
    });
    return family;
}

} // namespace platform::symbols
