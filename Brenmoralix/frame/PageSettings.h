#pragma once

#include "core/contract/SettingsTable.h"

#include <QQmlPropertyMap>
#include <QtQml/qqmlregistration.h>

#include <initializer_list>

class ModelSettings;

// The model property of a row of the settings table (its `model property` column), checked against
// the table as the page compiles: a name that no row has is a compile error here.
class SettingName {
public:
    consteval SettingName(const char* name) : name_(name) {
        if (!contract::settings::isModelProperty(name))
            throw "no row of the settings table has this model property";
    }
    const char* name() const { return name_; }

private:
    const char* name_;
};

// The settings a page shows as plain controls (a switch, a slider), read and edited by their rows'
// names, so that such a setting costs the page neither an input, a property, an "Edited" signal nor
// a line of its binding. The page names the few settings it shows and exposes this object as its
// `settings`; the view reads `page.model.settings.<name>` and edits by assigning it. Each name is a
// property of its own with its own change signal: a change redraws only what shows that setting.
// What the page computes from a setting stays in its inputs.
//
// Once bound to the model, each value is the model's, read again after its change signal, and an
// edit goes through the model's setter (its change handlers and its push, as any edit of the
// setting). Unbound (a page drawn in a test), nothing is behind it: the values start at the table's
// defaults, the test shows others with insert(), and an edit from the view changes nothing, as the
// edit of a page bound to no model reaches nothing. Main thread only.
class PageSettings final : public QQmlPropertyMap {
    Q_OBJECT
    QML_ANONYMOUS

public:
    PageSettings(std::initializer_list<SettingName> names, QObject* parent);

    // From now on shows and edits `settings` (which outlives this object).
    void bind(ModelSettings& settings);

protected:
    QVariant updateValue(const QString& key, const QVariant& input) override;

private:
    ModelSettings* settings_ = nullptr;
};
