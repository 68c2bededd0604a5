#include "Brenmoralix/frame/PanelOverlays.h"
#include "Brenmoralix/frame/SystemColors.h"
#include "Brenmoralix/frame/Theme.h"

#include "platform/clock/ManualScheduler.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <vector>

using platform::seconds;

namespace {

TEST(Toast, KindsPickSymbolAndColour) {
    const KXTheme& theme = KXTheme::instance();
    const std::vector<std::tuple<ToastType, QString, QColor>> cases{
        {ToastType::success, "checkmark.circle.fill", theme.batteryGreen()},
        {ToastType::warning, "exclamationmark.triangle.fill", systemColors::orange()}, // not the theme's orange
        {ToastType::info, "info.circle.fill", theme.accent()},
        {ToastType::error, "xmark.octagon.fill", theme.batteryDanger()},
    };
    for (const auto& [type, symbol, colour] : cases) {
        EXPECT_EQ(toast::symbol(type), symbol);
        EXPECT_EQ(toast::symbolColor(type), colour) << symbol.toStdString();
    }
    EXPECT_NE(systemColors::orange(), theme.orange());
}

class ToastStateTest : public ::testing::Test {
protected:
    static ToastMessage message(const char* title) { return {QUuid::createUuid(), ToastType::warning, title, {}}; }

    platform::ManualScheduler clock;
    ToastState toast{clock};
};

TEST_F(ToastStateTest, AMessageGoesByItselfAfterThreeSeconds) {
    toast.show(message("Limit reached"));
    EXPECT_TRUE(toast.isShown());
    EXPECT_EQ(toast.title(), "Limit reached");
    clock.advance(seconds(2.9));
    EXPECT_TRUE(toast.isShown());
    clock.advance(seconds(0.1));
    EXPECT_FALSE(toast.isShown());
}

// Each message owns its timer: a replacement gets its full three seconds, not what was left of the
// first one's, and the same message stored again starts nothing new.
TEST_F(ToastStateTest, AReplacementKeepsItsOwnThreeSeconds) {
    const ToastMessage first = message("First");
    toast.show(first);
    clock.advance(seconds(2));
    QSignalSpy changes(&toast, &ToastState::messageChanged);
    toast.show(first);
    EXPECT_EQ(changes.count(), 0);
    toast.show(message("Second"));
    EXPECT_EQ(toast.title(), "Second");
    clock.advance(seconds(1.5)); // past the first message's end
    EXPECT_EQ(toast.title(), "Second");
    clock.advance(seconds(1.5));
    EXPECT_FALSE(toast.isShown());
}

// A message shown after an early clear is not cut short by the cleared one's timer.
TEST_F(ToastStateTest, ClearingCancelsTheTimer) {
    toast.show(message("First"));
    clock.advance(seconds(2));
    toast.clear();
    EXPECT_FALSE(toast.isShown());
    toast.show(message("Second"));
    clock.advance(seconds(2));
    EXPECT_TRUE(toast.isShown());
    clock.advance(seconds(1));
    EXPECT_FALSE(toast.isShown());
}

class ConflictStateTest : public ::testing::Test {
protected:
    PendingConflict conflict(const QString& name) {
        PendingConflict pending;
        pending.rule = {name,    "Sailing Mode", "sailboat.fill", "Sailing stops.", KXTheme::instance().orange(),
                        "Enable"};
        pending.onConfirm = [this, name] {
            calls.push_back(name + " confirmed, card " + (state.isShown() ? "up" : "gone"));
        };
        pending.onCancel = [this, name] {
            calls.push_back(name + " cancelled, card " + (state.isShown() ? "up" : "gone"));
        };
        return pending;
    }

    ConflictState state;
    std::vector<QString> calls;
};

TEST_F(ConflictStateTest, TheCardGoesBeforeTheChosenOutcomeRunsAndOnlyThatOne) {
    state.ask(conflict("Discharge"));
    EXPECT_EQ(state.title(), "Enable Discharge?");
    EXPECT_FALSE(state.title().contains("Sailing Mode")); // the mode switched off is not named
    state.confirm();
    state.confirm(); // a second press on a card that is gone does nothing
    state.ask(conflict("Storage"));
    state.cancel(); // the card's Cancel, or a tap on the dimmed area
    EXPECT_EQ(calls, (std::vector<QString>{"Discharge confirmed, card gone", "Storage cancelled, card gone"}));
    EXPECT_FALSE(state.isShown());
}

TEST_F(ConflictStateTest, AnOutcomeThatAsksAgainShowsTheNewCard) {
    PendingConflict first = conflict("Discharge");
    first.onConfirm = [this] { state.ask(conflict("Storage")); };
    state.ask(std::move(first));
    const QString firstId = state.conflictId();
    state.confirm();
    EXPECT_TRUE(state.isShown());
    EXPECT_EQ(state.title(), "Enable Storage?");
    EXPECT_NE(state.conflictId(), firstId);
}

} // namespace
