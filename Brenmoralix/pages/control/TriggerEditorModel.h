#pragma once

#include "core/contract/CalendarTriggerRule.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>

// The rules of the calendar trigger editor, each a pure function of its fields.
namespace triggerEditor {

// The keywords of a comma-separated text: each piece without the blanks around it (spaces and tabs,
// not line breaks), lower-cased, empty pieces left out, in their order.
QStringList splitKeywords(const QString& text);
// Why the keywords cannot be saved; empty when they can.
QString keywordsProblem(const QString& text);

struct Fields {
    QString name;
    QString keywordsText;
    qint64 chargeLimit = 100;
    qint64 lookAheadHours = 12;
    // Carried through an edit unchanged; a new trigger starts on.
    bool isEnabled = true;
};
Fields fieldsOf(const CalendarTriggerRule& rule);
CalendarTriggerRule build(const Fields& fields, const QUuid& id);
const QList<int>& lookAheadOptions();

} // namespace triggerEditor

// The calendar trigger editor sheet's view model. Main thread only. Not final: QML registers a
// default-constructible type by deriving from it.
class TriggerEditorModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the schedule page")
    Q_PROPERTY(bool isOpen READ isOpen NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(QString keywordsText READ keywordsText NOTIFY changed)
    Q_PROPERTY(QString keywordsProblem READ keywordsProblem NOTIFY changed)
    Q_PROPERTY(int chargeLimit READ chargeLimit NOTIFY changed)
    Q_PROPERTY(int lookAheadHours READ lookAheadHours NOTIFY changed)
    Q_PROPERTY(QVariantList lookAheadChoices READ lookAheadChoices CONSTANT)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)

public:
    using QObject::QObject;

    void open(const std::optional<CalendarTriggerRule>& rule);

    bool isOpen() const { return open_; }
    QString title() const { return editedID_ ? tr("Edit Trigger") : tr("New Calendar Trigger"); }
    QString name() const { return fields_.name; }
    QString keywordsText() const { return fields_.keywordsText; }
    // Shown only once something was typed: an empty field simply waits.
    QString keywordsProblem() const;
    int chargeLimit() const { return static_cast<int>(fields_.chargeLimit); }
    int lookAheadHours() const { return static_cast<int>(fields_.lookAheadHours); }
    QVariantList lookAheadChoices() const;
    bool canSave() const { return triggerEditor::keywordsProblem(fields_.keywordsText).isEmpty(); }

    Q_INVOKABLE void setName(const QString& name);
    Q_INVOKABLE void setKeywordsText(const QString& text);
    Q_INVOKABLE void setChargeLimit(double limit);
    Q_INVOKABLE void setLookAheadHours(int hours);
    Q_INVOKABLE void save();
    Q_INVOKABLE void cancel();

signals:
    void changed();
    void saved(const CalendarTriggerRule& rule, bool isNew);

private:
    bool open_ = false;
    std::optional<QUuid> editedID_;
    triggerEditor::Fields fields_;
};
