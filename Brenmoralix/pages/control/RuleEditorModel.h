#pragma once

#include "core/contract/ChargeScheduleRule.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <set>

// The rules of the schedule rule editor, each a pure function of its fields.
namespace ruleEditor {

struct Fields {
    QString name;
    std::set<qint64> days{2, 3, 4, 5, 6};
    qint64 startHour = 9;
    qint64 endHour = 17;
    qint64 chargeLimit = 80;
    bool enableDischarge = false;
    qint64 dischargeTarget = 60;
    bool isEnabled = true;
};

// The whole day, midnight to midnight: the window the application's own storage routine uses.
bool isFullDay(const Fields& fields);
bool isSameTime(const Fields& fields);
bool isOvernight(const Fields& fields);
// The note under the hours: the red error, the overnight note, the whole-day note or nothing.
struct TimeNote {
    QString text;
    bool error;
};
TimeNote timeNote(const Fields& fields);
// Why the discharge cannot be kept; empty when it can.
QString dischargeProblem(const Fields& fields);
bool canSave(const Fields& fields);
QString defaultName(const Fields& fields);
// The fields an existing rule opens with.
Fields fieldsOf(const ChargeScheduleRule& rule);
// The finished rule; `id` is the edited rule's or a new one.
ChargeScheduleRule build(const Fields& fields, const QUuid& id);

} // namespace ruleEditor

// The rule editor sheet's view model: its fields while it is open, and the finished rule on Save.
// Main thread only. Not final: QML registers a default-constructible type by deriving from it.
class RuleEditorModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the schedule page")
    Q_PROPERTY(bool isOpen READ isOpen NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    // The chips are built once, from the choices, and follow the chosen days: a chip rebuilt on each
    // edit would take the keyboard focus with it.
    Q_PROPERTY(QVariantList dayChoices READ dayChoices CONSTANT)
    Q_PROPERTY(QVariantList chosenDays READ chosenDays NOTIFY changed)
    Q_PROPERTY(int startHour READ startHour NOTIFY changed)
    Q_PROPERTY(int endHour READ endHour NOTIFY changed)
    Q_PROPERTY(QVariantList startChoices READ startChoices CONSTANT)
    Q_PROPERTY(QVariantList endChoices READ endChoices CONSTANT)
    Q_PROPERTY(QString timeNote READ timeNoteText NOTIFY changed)
    Q_PROPERTY(bool timeNoteIsError READ timeNoteIsError NOTIFY changed)
    Q_PROPERTY(int chargeLimit READ chargeLimit NOTIFY changed)
    Q_PROPERTY(bool enableDischarge READ enableDischarge NOTIFY changed)
    Q_PROPERTY(int dischargeTarget READ dischargeTarget NOTIFY changed)
    Q_PROPERTY(QString dischargeProblem READ dischargeProblem NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)

public:
    using QObject::QObject;

    // Opens the sheet for a new rule, or filled from `rule`.
    void open(const std::optional<ChargeScheduleRule>& rule);

    bool isOpen() const { return open_; }
    QString title() const { return editedID_ ? tr("Edit Rule") : tr("New Rule"); }
    QString name() const { return fields_.name; }
    QVariantList dayChoices() const;
    QVariantList chosenDays() const;
    int startHour() const { return static_cast<int>(fields_.startHour); }
    int endHour() const { return static_cast<int>(fields_.endHour); }
    QVariantList startChoices() const;
    QVariantList endChoices() const;
    QString timeNoteText() const { return ruleEditor::timeNote(fields_).text; }
    bool timeNoteIsError() const { return ruleEditor::timeNote(fields_).error; }
    int chargeLimit() const { return static_cast<int>(fields_.chargeLimit); }
    bool enableDischarge() const { return fields_.enableDischarge; }
    int dischargeTarget() const { return static_cast<int>(fields_.dischargeTarget); }
    QString dischargeProblem() const { return ruleEditor::dischargeProblem(fields_); }
    bool canSave() const { return ruleEditor::canSave(fields_); }
    const ruleEditor::Fields& fields() const { return fields_; }

    Q_INVOKABLE void setName(const QString& name);
    Q_INVOKABLE void toggleDay(int day);
    // "everyDay", "weekdays" or "weekends".
    Q_INVOKABLE void chooseDays(const QString& preset);
    Q_INVOKABLE void setStartHour(int hour);
    Q_INVOKABLE void setEndHour(int hour);
    Q_INVOKABLE void setChargeLimit(double limit);
    Q_INVOKABLE void setEnableDischarge(bool on);
    Q_INVOKABLE void setDischargeTarget(double target);
    Q_INVOKABLE void save();
    Q_INVOKABLE void cancel();

signals:
    void changed();
    // The finished rule: a new one (`isNew`) or the edited one, with its id.
    void saved(const ChargeScheduleRule& rule, bool isNew);

private:
    template <class Edit> void edit(Edit change) {
        change(fields_);
        emit changed();
    }

    bool open_ = false;
    std::optional<QUuid> editedID_;
    ruleEditor::Fields fields_;
};
