/*
 * Checks what the menu bar panel shows on two levels. The formatting functions are run alone over
 * tables of inputs and expected results; MenuBarPanelModel is handed whole Inputs values through
 * setInputs() and read back through its properties and signals. The model tests change a few
 * fields of an Inputs value, hand it over again and compare the texts, the tiles or the signals
 * that fired. The last two belong together: one holds that a change announces nothing beyond what
 * it alters, the other that no value worked out earlier is left stale.
 */
#include "Brenmoralix/frame/PanelFormatting.h"
#include "Brenmoralix/frame/MenuBarPanelModel.h"

#include <gtest/gtest.h>

#include <QMetaProperty>
#include <QSignalSpy>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include <cmath>
#include <limits>

namespace {

TEST(PanelFormatting, FormatTime) {
    // Below 60 the minutes stand alone; from 60 on both parts show, even a zero. Hours are the
    // largest unit, so a whole day of 1440 minutes reads 24h 0m.
    const std::vector<std::pair<qint64, QString>> cases{
        {0, "0m"},       {45, "45m"},      {59, "59m"},   {60, "1h 0m"}, {61, "1h 1m"},
        {135, "2h 15m"}, {1440, "24h 0m"}, {-75, "-75m"}, // never shown (estimates below 1 are not formatted), but not
                                                          // mangled either
    };
    for (const auto& [minutes, text] : cases)
        EXPECT_EQ(panel::formatTime(minutes), text) << minutes;
}

TEST(PanelFormatting, TimeLabel) {
    struct Case {
        panel::TimeInputs in;
        QString text;
    };
    // Fields left out keep the defaults of TimeInputs. While charging with the limit mode on, a
    // time to the limit above 0 goes before the time to full: 20 and 90 give "20m to limit", 0 and
    // 90 give "1h 30m to full". With the mode off the time to the limit is passed over. When not
    // charging, a time to empty above 0 wins even on mains, so 200 reads "3h 20m remaining", and
    // the time to full is ignored.
    const std::vector<Case> cases{
        {{.isCharging = false, .timeToEmpty = 135}, "2h 15m remaining"},
        {{.isCharging = false, .timeToFull = 30, .timeToEmpty = 0}, "On battery"},
        // Held idle at the limit on the adapter: not on battery.
        {{.isCharging = false, .timeToEmpty = 0, .isOnMains = true}, "On power adapter"},
        {{.isCharging = false, .timeToEmpty = 200, .isOnMains = true}, "3h 20m remaining"},
        {{.isCharging = true, .isAppleRecommendedModeEnabled = true, .timeToFull = 90, .timeToLimit = 0},
         "1h 30m to full"},
        {{.isCharging = true, .isAppleRecommendedModeEnabled = true, .timeToFull = 90, .timeToLimit = 20},
         "20m to limit"},
        {{.isCharging = true, .isAppleRecommendedModeEnabled = false, .timeToFull = 90, .timeToLimit = 30},
         "1h 30m to full"},
        {{.isCharging = true,
          .isAppleRecommendedModeEnabled = true,
          .timeToFull = 0,
          .timeToEmpty = 0,
          .timeToLimit = 0},
         "Charging..."},
        {{.isCharging = true, .timeToFull = -1}, "Charging..."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(panel::timeLabel(c.in), c.text);
}

TEST(PanelFormatting, RingFillAndLabel) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The ring's fill runs from 0.1 at 0 % to 0.9 at 100 %, so the end is 0.1 + 0.8 * percentage /
    // 100: 50 gives 0.5. The fill is held within that range while the label is not, hence 120 ends
    // at 0.9 but reads "120%". The label cuts the fraction off, so 79.9 reads "79%". NaN leaves
    // the ring at its start and shows dashes.
    const std::vector<std::tuple<double, double, QString>> cases{
        {0, 0.1, "0%"},     {-5, 0.1, "-5%"},   {50, 0.5, "50%"},  {79.9, 0.1 + 0.8 * 0.799, "79%"},
        {100, 0.9, "100%"}, {120, 0.9, "120%"}, {nan, 0.1, "--%"},
    };
    for (const auto& [percentage, end, label] : cases) {
        // The expected end may be rounded differently from the function's own arithmetic, so the
        // comparison allows for the last bits of the double.
        EXPECT_DOUBLE_EQ(panel::arcFillEnd(percentage), end) << percentage;
        EXPECT_EQ(panel::percentLabel(percentage), label) << percentage;
    }
}

TEST(PanelFormatting, Tiles) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        panel::Tile tile;
        panel::Tile expected;
    };
    // The power tile shows the adapter's rating only for the source spelled exactly "AC"; "ac" and
    // "Unknown" show the battery's flow with a minus sign instead, whatever rating is passed.
    // Halves go to the even neighbour here too: 6.5 W reads "-6W", and a rate of -0.25 reads
    // "-0.2%". The cyclesTile() results are dereferenced while the table is built, so both must
    // hold a value; the empty case is checked after the loop.
    const std::vector<Case> cases{
        {panel::degradationTile(std::nullopt), {"heart.fill", "Degradation", "\u2014", "per month", "green"}},
        {panel::degradationTile(-0.4), {"heart.fill", "Degradation", "-0.4% / mo", "per month", "green"}},
        // The colour follows the value as shown: -0.99 reads -1.0 and takes its colour, -1.96 reads -2.0.
        {panel::degradationTile(-0.99), {"heart.fill", "Degradation", "-1.0% / mo", "per month", "warning"}},
        {panel::degradationTile(-0.94), {"heart.fill", "Degradation", "-0.9% / mo", "per month", "green"}},
        {panel::degradationTile(-1.96), {"heart.fill", "Degradation", "-2.0% / mo", "per month", "danger"}},
        {panel::degradationTile(-1.0), {"heart.fill", "Degradation", "-1.0% / mo", "per month", "warning"}},
        {panel::degradationTile(-2.0), {"heart.fill", "Degradation", "-2.0% / mo", "per month", "danger"}},
        {panel::thermalTile("Nominal"), {"thermometer", "Thermal", "Nominal", "all sensors", "blue"}},
        {panel::thermalTile("Fair"), {"thermometer", "Thermal", "Fair", "all sensors", "green"}},
        {panel::thermalTile("Serious"), {"thermometer", "Thermal", "Serious", "all sensors", "warning"}},
        {panel::thermalTile("Critical"), {"thermometer", "Thermal", "Critical", "all sensors", "danger"}},
        {*panel::cyclesTile(312), {"arrow.triangle.2.circlepath", "Cycles", "312", "from IOKit", "primary"}},
        {*panel::cyclesTile(0), {"arrow.triangle.2.circlepath", "Cycles", "0", "from IOKit", "primary"}},
        {panel::powerTile("AC", 61.4, 3), {"bolt.fill", "Power", "61W", "from wall", "accent"}},
        {panel::powerTile("Battery", 0, 7.6), {"bolt.fill", "Power", "-8W", "discharging", "primary"}},
        // A flow that rounds to nothing has no sign.
        {panel::powerTile("Unknown", 60, 0), {"bolt.fill", "Power", "0W", "discharging", "primary"}},
        {panel::powerTile("Battery", 0, 0.4), {"bolt.fill", "Power", "0W", "discharging", "primary"}},
        {panel::powerTile("ac", 60, 5), {"bolt.fill", "Power", "-5W", "discharging", "primary"}},
        // An exact half rounds to even, as the C format "%.0f" does.
        {panel::powerTile("AC", 40.5, 0), {"bolt.fill", "Power", "40W", "from wall", "accent"}},
        // An adapter that gives no rating: the measured charging power, or nothing made up.
        {panel::powerTile("AC", 0, 14.8, true), {"bolt.fill", "Power", "15W", "from wall", "accent"}},
        {panel::powerTile("AC", 0, 14.8, false), {"bolt.fill", "Power", "\u2014", "from wall", "accent"}},
        {panel::powerTile("AC", 0, 0, true), {"bolt.fill", "Power", "\u2014", "from wall", "accent"}},
        {panel::powerTile("Battery", 0, 6.5), {"bolt.fill", "Power", "-6W", "discharging", "primary"}},
        {panel::degradationTile(-0.25), {"heart.fill", "Degradation", "-0.2% / mo", "per month", "green"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.tile, c.expected) << c.expected.value.toStdString() << " " << c.expected.colorRole.toStdString();
    // Every ordered comparison with NaN is false, so a chain of thresholds decides this case by
    // its last branch. That branch has to be the danger colour: an unknown health must not look
    // like a good one.
    EXPECT_EQ(panel::healthColorRole(nan), "danger");
    EXPECT_EQ(panel::cyclesTile(std::nullopt), std::nullopt) << "no count read: no tile, rather than a dash for good";
}

// Before any reading the panel says that there is none: no charge, no power source, no flow.
TEST(MenuBarPanelModel, WithoutAnyReadingItShowsNoneRatherThanPlaceholders) {
    MenuBarPanelModel model;
    MenuBarPanelModel::Inputs inputs;
    inputs.hasReading = false;
    // A charge and a source that would pass for real ones go in together with hasReading = false,
    // so the checks below fail if either of them shows through.
    inputs.percentage = 50;
    inputs.powerSource = QStringLiteral("Battery");
    model.setInputs(inputs);
    EXPECT_EQ(model.percentLabel(), "\u2014");
    EXPECT_EQ(model.timeLabel(), "No battery reading");
    // Power is the last tile whether or not there is a cycles tile before it, so constLast() finds
    // it in both cases. The label is checked first to hold that position.
    const QVariantMap power = model.tiles().constLast().toMap();
    EXPECT_EQ(power.value("label").toString(), "Power");
    EXPECT_EQ(power.value("value").toString(), "\u2014");
    EXPECT_EQ(power.value("sub").toString(), "no reading");

    // A laptop started without its battery: nothing to wait for, and the panel says so.
    inputs.hasBattery = false;
    // hasReading is still false here, so the missing battery has to win over the missing reading
    // in the time label, the tooltip and the power tile.
    model.setInputs(inputs);
    EXPECT_EQ(model.timeLabel(), "No battery");
    EXPECT_EQ(model.trayToolTip(), "Brenmoralix \u2014 no battery");
    EXPECT_EQ(model.tiles().constLast().toMap().value("sub").toString(), "no battery");

    // Once there is a reading, the 50 and "Battery" held back so far come through. No flow was
    // ever set, so the tile reads 0W without a sign, and with no time to empty the label falls
    // back to "On battery".
    inputs.hasBattery = true;
    inputs.hasReading = true;
    model.setInputs(inputs);
    EXPECT_EQ(model.percentLabel(), "50%");
    EXPECT_EQ(model.timeLabel(), "On battery");
    EXPECT_EQ(model.tiles().constLast().toMap().value("value").toString(), "0W");
}

// A machine with no thermal sensor has no thermal state to show: no "Nominal" of all its sensors.
TEST(MenuBarPanelModel, WithoutAThermalSensorTheThermalTileSaysSo) {
    MenuBarPanelModel model;
    MenuBarPanelModel::Inputs inputs;
    // The thermal state keeps its default: the missing sensor alone has to turn the value into a
    // dash.
    inputs.hasThermalSensor = false;
    model.setInputs(inputs);
    // The thermal tile is second, after the degradation tile.
    const QVariantMap thermal = model.tiles().at(1).toMap();
    EXPECT_EQ(thermal.value("label").toString(), "Thermal");
    EXPECT_EQ(thermal.value("value").toString(), "\u2014");
    EXPECT_EQ(thermal.value("sub").toString(), "no sensor");
}

// The tray item's tooltip: the charge and what the battery does.
TEST(MenuBarPanelModel, TheTrayToolTipSaysTheChargeAndWhatTheBatteryDoes) {
    struct Case {
        const char* name;
        bool hasReading;
        double percentage;
        bool charging;
        const char* source;
        bool limitMode;
        const char* expected;
    };
    // All cases share the limit of 80 set in the loop. "Held at limit" is expected on mains, not
    // charging, with the limit mode on and the charge at 80; a charge of 60, or the mode switched
    // off at 95, gives "not charging" instead. The tooltip cuts the fraction off as the panel's
    // label does: 72.6 reads 72. Without a reading the percentage of 50 must not appear at all.
    const Case cases[] = {
        {"held", true, 80, false, "AC", true, "80 % — held at limit"},
        {"charging", true, 72.6, true, "AC", true, "72 % — charging"},
        {"on battery", true, 64, false, "Battery", true, "64 % — on battery"},
        {"on mains below the limit", true, 60, false, "AC", true, "60 % — not charging"},
        {"on mains without the limit", true, 95, false, "AC", false, "95 % — not charging"},
        {"no reading", false, 50, false, "Battery", true, "Brenmoralix — no battery reading"},
    };
    for (const Case& c : cases) {
        MenuBarPanelModel model;
        MenuBarPanelModel::Inputs inputs;
        inputs.hasReading = c.hasReading;
        inputs.percentage = c.percentage;
        inputs.isCharging = c.charging;
        inputs.powerSource = QString::fromLatin1(c.source);
        inputs.isAppleRecommendedModeEnabled = c.limitMode;
        inputs.chargeLimit = 80;
        model.setInputs(inputs);
        // The expected texts hold a dash outside Latin-1, stored as several bytes, so they are
        // read as UTF-8. The source names are plain ASCII, for which fromLatin1() is enough.
        EXPECT_EQ(model.trayToolTip(), QString::fromUtf8(c.expected)) << c.name;
    }
}

TEST(PanelFormatting, QuickChargeAndThresholds) {
    EXPECT_EQ(panel::quickChargeLook(false), (panel::QuickChargeLook{"bolt.fill", "Quick Charge to 100%", "accent"}));
    EXPECT_EQ(panel::quickChargeLook(true), (panel::QuickChargeLook{"bolt.slash.fill", "Stop Quick Charge", "orange"}));
    // Vectors compare element by element, so the order of the items is checked as well as their
    // texts and values.
    EXPECT_EQ(panel::thresholdItems(), (std::vector<panel::ThresholdItem>{
                                           {"Limit to 80%", 80}, {"Limit to 90%", 90}, {"Full Charge (100%)", 100}}));
}

TEST(PanelFormatting, SliderRangeAndSteps) {
    // Both ends of the range carry a tick: (100 - 50) / 1 + 1 = 51.
    EXPECT_EQ(panel::tickMarkCount(50, 100, 1), 51);
    // A step of 0 has to be caught before the range is divided by it; it means no ticks.
    EXPECT_EQ(panel::tickMarkCount(50, 100, 0), 0);
    // A half goes up here, so 80.5 gives 81, unlike the tiles' texts, which round a half to even.
    // Values outside the range are brought to its nearer end: 49 becomes 50 and 101 becomes 100.
    const std::vector<std::pair<double, double>> snaps{{80.4, 80}, {80.5, 81}, {49, 50}, {101, 100}, {90, 90}};
    for (const auto& [value, snapped] : snaps)
        EXPECT_EQ(panel::snapToTick(value, 50, 100, 1), snapped) << value;
    EXPECT_EQ(panel::limitLabel(80), "80%");
    EXPECT_EQ(panel::limitLabel(20), "20%"); // a service limit below the slider's range is shown as it is
}

TEST(PanelFormatting, StatusWidgetTime) {
    // The arguments are whether it charges, the minutes to the limit and the minutes to full.
    // Without charging both times are ignored; otherwise a time to the limit above 0 goes first,
    // and 0 counts as no estimate. The capital B sets this text apart from the "On battery" of
    // panel::timeLabel().
    EXPECT_EQ(panel::widgetTimeString(false, 30, 60), "On Battery");
    EXPECT_EQ(panel::widgetTimeString(true, 0, 95), "1h 35m to full");
    EXPECT_EQ(panel::widgetTimeString(true, 59, 300), "59m to limit");
    EXPECT_EQ(panel::widgetTimeString(true, 0, 0), "Charging...");
}

TEST(MenuBarPanelModel, SliderEditsAreWholePercentsAndReportedOnce) {
    MenuBarPanelModel model;
    QSignalSpy edits(&model, &MenuBarPanelModel::limitEdited);
    // Each position is snapped first and then compared with the limit shown, which every edit
    // moves along. 84.6 gives 85 and 87.0 gives 87; 90.1 is silent only because 89.7 has already
    // made the limit 90.
    for (double position : {80.2, 84.6, 87.0, 89.7, 90.1})
        model.setChargeLimitFromSlider(position);
    ASSERT_EQ(edits.count(), 3); // 80.2 snaps to the 80 shown already; 89.7 and 90.1 both give 90
    EXPECT_EQ(edits.at(0).at(0).toDouble(), 85);
    EXPECT_EQ(edits.at(2).at(0).toDouble(), 90);
    EXPECT_EQ(model.limitLabel(), "90%");

    // A limit from the service outside the range stays shown until the user moves the slider.
    MenuBarPanelModel::Inputs inputs = model.inputs();
    inputs.chargeLimit = 20;
    // limitEdited stands for a choice of the user. A limit arriving through setInputs() is none,
    // so the count below has to stay at 3.
    model.setInputs(inputs);
    EXPECT_EQ(model.limitLabel(), "20%");
    EXPECT_EQ(edits.count(), 3);
}

TEST(MenuBarPanelModel, TheCyclesTileShowsOnlyACountReadFromTheBattery) {
    MenuBarPanelModel model;
    const auto labels = [&] {
        QStringList names;
        for (const QVariant& tile : model.tiles())
            names.append(tile.toMap().value("label").toString());
        return names;
    };
    // A new model has no cycle count, and the tile is then left out of the list altogether.
    EXPECT_EQ(labels(), (QStringList{"Degradation", "Thermal", "Power"}));
    MenuBarPanelModel::Inputs inputs = model.inputs();
    inputs.cycleCount = 87;
    model.setInputs(inputs);
    EXPECT_EQ(labels(), (QStringList{"Degradation", "Thermal", "Cycles", "Power"}));
    // The cycles tile goes in before Power, so index 2, which was Power a moment ago, is now
    // Cycles. Code that finds tiles by a fixed index has to allow for that.
    EXPECT_EQ(model.tiles().at(2).toMap().value("value").toString(), "87");
}

TEST(MenuBarPanelModel, AFixedLimitFromTheGearMenuIsWrittenEvenWhenShownAlready) {
    MenuBarPanelModel model;
    QSignalSpy edits(&model, &MenuBarPanelModel::limitEdited);
    model.chooseThreshold(80); // the limit shown already: still the user's choice, written again
    model.chooseThreshold(100);
    // Two choices give two edits: chooseThreshold() does not drop a value equal to the limit
    // shown, as the slider's path does.
    ASSERT_EQ(edits.count(), 2);
    EXPECT_EQ(edits.at(0).at(0).toDouble(), 80);
    // The model shows the chosen limit at once, without new inputs to confirm it.
    EXPECT_EQ(model.limitLabel(), "100%");
}

// A battery charging on mains, read, with the service reachable: where each case below starts.
MenuBarPanelModel::Inputs chargingOnMains() {
    // What is not set here keeps the defaults of Inputs, and the cases below count on them: a
    // reading, a reachable service and the limit mode on. With another default for the mode, the
    // 20 minutes to the limit would give way to the 70 minutes to full in the time label.
    MenuBarPanelModel::Inputs inputs;
    inputs.percentage = 72.4;
    inputs.isCharging = true;
    inputs.powerSource = QStringLiteral("AC");
    inputs.acWatts = 60;
    inputs.batteryWatts = 25;
    inputs.timeToLimit = 20;
    inputs.timeToFull = 70;
    inputs.cycleCount = 87;
    return inputs;
}

// The names of the panel's properties whose change signal fired, and "trayToolTip" for the tray's.
class Announced {
public:
    // The spies count from here on, so this object has to be made after the inputs a case starts
    // from are set; otherwise their announcements would be counted too.
    explicit Announced(MenuBarPanelModel& model) {
        const QMetaObject& meta = *model.metaObject();
        // propertyOffset() is the index of the first property the model's own class declares, so
        // inherited ones such as objectName are left out. A property added to the model is
        // followed without a change here.
        for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
            const QMetaProperty property = meta.property(i);
            if (property.hasNotifySignal())
                spies_.emplace_back(property.name(), std::make_unique<QSignalSpy>(&model, property.notifySignal()));
        }
        spies_.emplace_back("trayToolTip",
                            std::make_unique<QSignalSpy>(&model, &MenuBarPanelModel::trayToolTipChanged));
        // The signal for the inputs as a whole, next to those for the single values. The test adds
        // this name itself whenever a case really alters the inputs.
        spies_.emplace_back("changed", std::make_unique<QSignalSpy>(&model, &MenuBarPanelModel::changed));
    }
    std::set<std::string> names() const {
        std::set<std::string> fired;
        for (const auto& [name, spy] : spies_) {
            // The set would hide a second announcement of the same name, so the count is checked
            // here. Calling names() therefore also tests, and it expects a single setInputs()
            // since the spies were made.
            EXPECT_LE(spy->count(), 1) << name << " announced more than once for one change";
            if (!spy->isEmpty())
                fired.insert(name);
        }
        return fired;
    }

private:
    // QSignalSpy can be neither copied nor moved, so each one is held by pointer to let the vector
    // grow.
    std::vector<std::pair<std::string, std::unique_ptr<QSignalSpy>>> spies_;
};

// A reading announces the values it changed and nothing else: the panel's views bind to each
// property, and every announcement runs the bindings that read it again.
TEST(MenuBarPanelModel, AReadingAnnouncesOnlyTheValuesItChanged) {
    using In = MenuBarPanelModel::Inputs;
    struct Case {
        const char* name;
        std::function<void(In&)> change;
        std::set<std::string> announced; // and "changed" after any change of the inputs
    };
    // The quick charge's symbol, title and colour all follow from the one switch, so the four
    // names are announced together.
    const std::set<std::string> quickCharge{"isTemporaryOverrideEnabled", "quickChargeSymbol", "quickChargeTitle",
                                            "quickChargeColorRole"};
    // Each change starts from chargingOnMains(). The label shows whole percents: 72.4 to 72.9
    // stays "72%" and announces only the raw percentage, while 73.1 alters the label and the
    // tooltip as well. The wall power works likewise: 60.3 still reads 60W, 65 does not. The
    // battery's flow stays silent because the adapter gives a rating, which the tile shows
    // instead; for the same reason the tiles stay as they are when charging stops.
    const Case cases[] = {
        {"the same reading again", [](In&) {}, {}},
        {"the charge within the same whole percent", [](In& in) { in.percentage = 72.9; }, {"percentage"}},
        {"the charge to the next percent",
         [](In& in) { in.percentage = 73.1; },
         {"percentage", "percentLabel", "trayToolTip"}},
        {"the battery's flow, not shown on mains", [](In& in) { in.batteryWatts = 24; }, {}},
        {"the power from the wall within the same watt", [](In& in) { in.acWatts = 60.3; }, {}},
        {"the power from the wall", [](In& in) { in.acWatts = 65; }, {"tiles"}},
        {"the time to full, while the time to the limit is shown", [](In& in) { in.timeToFull = 65; }, {}},
        {"the time to the limit", [](In& in) { in.timeToLimit = 19; }, {"timeLabel"}},
        {"the thermal state", [](In& in) { in.thermalState = QStringLiteral("Fair"); }, {"tiles"}},
        {"the cycle count", [](In& in) { in.cycleCount = 88; }, {"tiles"}},
        {"the limit", [](In& in) { in.chargeLimit = 85; }, {"chargeLimit", "limitLabel"}},
        {"charging stops", [](In& in) { in.isCharging = false; }, {"isCharging", "timeLabel", "trayToolTip"}},
        {"the quick charge", [](In& in) { in.isTemporaryOverrideEnabled = true; }, quickCharge},
        {"the service goes away",
         [](In& in) { in.isServiceReachable = false; },
         {"isServiceReachable", "serviceNotice", "tiles"}},
        {"the reading is lost",
         [](In& in) { in.hasReading = false; },
         {"hasReading", "timeLabel", "percentLabel", "tiles", "trayToolTip"}},
    };
    for (const Case& c : cases) {
        // A new model for each case keeps one case's change out of the next.
        MenuBarPanelModel model;
        In inputs = chargingOnMains();
        model.setInputs(inputs);
        // This copy shares its storage with the model's list, which makes the pointer comparison
        // below possible. It also keeps that storage alive, so a list built anew cannot end up at
        // the same address and pass for the old one.
        const QVariantList tilesBefore = model.tiles();
        Announced announced(model);
        const In before = inputs;
        c.change(inputs);
        model.setInputs(inputs);
        std::set<std::string> expected = c.announced;
        // The first case leaves the inputs equal, and then not even "changed" may fire.
        if (inputs != before)
            expected.insert("changed");
        EXPECT_EQ(announced.names(), expected) << c.name;
        // The pointers are compared, not the contents: tiles built again with the same texts would
        // be equal by value and go unnoticed.
        if (!expected.contains("tiles")) {
            EXPECT_EQ(model.tiles().constData(), tilesBefore.constData()) << c.name << ": the tiles were made again";
        }
    }
}

// Every value worked out from the inputs follows each input it reads: fed one change at a time, the
// panel shows what a panel given the same inputs at once shows.
TEST(MenuBarPanelModel, ValuesFedOneAtATimeMatchThoseGivenAtOnce) {
    using In = MenuBarPanelModel::Inputs;
    // The steps add up, as each one works on the inputs left by those before it, so their order
    // matters. The limit mode is switched while the battery is idle, and a time to empty of 200 is
    // tried on mains and then on battery before it goes back to 0. Near the end the charge drops
    // to 40 while there is no reading; the last step brings the reading back, and the label then
    // has to say 40% and not the 79% from before.
    const std::vector<std::function<void(In&)>> steps{
        [](In& in) { in.percentage = 79.5; },
        [](In& in) { in.chargeLimit = 80; },
        [](In& in) { in.isCharging = false; },
        [](In& in) { in.isAppleRecommendedModeEnabled = false; },
        [](In& in) { in.isAppleRecommendedModeEnabled = true; },
        [](In& in) { in.timeToEmpty = 200; },
        [](In& in) { in.powerSource = QStringLiteral("Battery"); },
        [](In& in) { in.timeToEmpty = 0; },
        [](In& in) { in.isCharging = true; },
        [](In& in) { in.powerSource = QStringLiteral("AC"); },
        [](In& in) { in.timeToLimit = 0; },
        [](In& in) { in.timeToFull = 0; },
        [](In& in) { in.acWatts = 90; },
        [](In& in) { in.thermalState = QStringLiteral("Serious"); },
        [](In& in) { in.degradationRatePerMonth = 0.4; },
        [](In& in) { in.cycleCount = std::nullopt; },
        [](In& in) { in.isServiceReachable = false; },
        [](In& in) { in.isTemporaryOverrideEnabled = true; },
        [](In& in) { in.hasReading = false; },
        [](In& in) { in.percentage = 40; },
        [](In& in) { in.hasReading = true; },
    };
    MenuBarPanelModel stepped;
    In inputs = chargingOnMains();
    stepped.setInputs(inputs);
    for (std::size_t step = 0; step < steps.size(); ++step) {
        steps[step](inputs);
        stepped.setInputs(inputs);
        // A new model has nothing left over from earlier inputs, so it serves as the reference. A
        // value that misses one of its inputs in the stepped model differs from it at the step
        // that changed that input.
        MenuBarPanelModel atOnce;
        atOnce.setInputs(inputs);
        const QMetaObject& meta = *stepped.metaObject();
        for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
            const QMetaProperty property = meta.property(i);
            // Such a property points to an object of its own in each model, so the two pointers
            // would differ even when the models agree.
            if (property.metaType().flags().testFlag(QMetaType::PointerToQObject))
                continue;
            // The properties are read by way of the meta-object, so one added later is compared
            // too. The step number in the message is the index into the table above, from 0.
            EXPECT_EQ(property.read(&stepped), property.read(&atOnce)) << "step " << step << ": " << property.name();
        }
        // The tooltip is compared by a call of its own, next to the loop over the properties.
        EXPECT_EQ(stepped.trayToolTip(), atOnce.trayToolTip()) << "step " << step;
    }
}

} // namespace
