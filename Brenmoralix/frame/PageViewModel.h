#pragma once

#include <QObject>
#include <QThread>

#include <algorithm>
#include <cstddef>

#include <concepts>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

// The pattern of a page's view model, as the schedule page has it (SchedulePageModel, bound to the
// model by ScheduleBinding):
//  - the values the page shows from the application model are one plain `Inputs` struct with ==,
//    held in a PageInputs, set by one binding (InputsBinding) and announced by changed() only when
//    they differ;
//  - the binding is made from the page's declared list of inputs (PageInput), one row per input:
//    the page field it fills, the object and property it reads, the change signals it follows;
//  - everything the views read is a pure function of the inputs, kept in free formatters that the
//    tests check by tables of cases, without drawing;
//  - an edit by the user goes out as a signal of the page, which the binding hands to the model;
//  - a setting shown as a plain control, with no rule of the page's own, is neither an input nor a
//    signal: the page names it in its PageSettings (PageSettings.h), which reads and edits it by name;
//  - a page is on screen unless told otherwise: the dashboard's pages are told as the user opens
//    and leaves them, and the binding works out a hidden page's inputs only once it shows again.
// A page lives on the thread that made it (the main thread): every entry checks that it runs there.
// The menu-bar panel (MenuBarPanelModel) differs: a binding of rows fills it the same way, but it
// holds its inputs itself, compares them field by field and announces each input and derived value
// that differs on its own signal before changed(), so that a reading that moves only the charge
// leaves the bindings of the rest of the panel alone.
class PageViewModel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    bool isOnScreen() const { return pageOnScreen_; }
    // Announced before anything else of the showing: the binding brings the page's inputs up to
    // date before a view reads them.
    void setOnScreen(bool onScreen) {
        checkQueue();
        if (onScreen == pageOnScreen_)
            return;
        pageOnScreen_ = onScreen;
        emit onScreenChanged(onScreen);
    }

signals:
    // Any input changed: every output is to be read again.
    void changed();
    void onScreenChanged(bool onScreen);

protected:
    // The check on entry of every call that reads or changes the page.
    void checkQueue() const { Q_ASSERT(QThread::currentThread() == thread()); }

private:
    template <std::equality_comparable Inputs> friend class PageInputs;

    bool pageOnScreen_ = true;
};

// The inputs of a page, held by its view model (a PageViewModel) as a member:
//     using Inputs = ScheduleInputs;
//     const Inputs& inputs() const { return inputs_.value(); }
//     void setInputs(const Inputs& inputs) { inputs_.set(inputs); }
//     PageInputs<Inputs> inputs_{*this};
// Inputs equal to the shown ones announce nothing: a page redraws only for what differs.
template <std::equality_comparable Inputs> class PageInputs {
public:
    explicit PageInputs(PageViewModel& page) : page_(page) {}

    const Inputs& value() const { return value_; }
    // Takes new values; announces them on the page only when something differs.
    void set(const Inputs& inputs) {
        page_.checkQueue();
        if (inputs == value_)
            return;
        value_ = inputs;
        emit page_.changed();
    }
    // The page's own edit of what it shows (a slider moved), announced like any other change.
    template <class Edit> void edit(Edit change) {
        Inputs next = value_;
        change(next);
        set(next);
    }

private:
    PageViewModel& page_;
    Inputs value_;
};

// One row of a page's declared inputs: the field of the page's `Inputs` it fills, the object it reads
// (absent: the field keeps its default and nothing is followed), how it reads it (a getter of the
// object, or a function of it) and the object's change signals after which it reads again.
//     {&SettingsInputs::lowBatteryLimit, BRX_PROPERTY_OF(settings, lowBatteryLimit)},
//     {&SettingsInputs::calibrating, service, isCalibrating, &ServiceState::calibrationPhaseChanged},
template <class Inputs> class PageInput {
public:
    template <class Field, class Source, class Read, class... Changes>
    PageInput(Field Inputs::*field, Source* source, Read read, Changes... changes)
        : fill_([field, source, read](Inputs& inputs) {
              if (source)
                  inputs.*field = static_cast<Field>(std::invoke(read, std::as_const(*source)));
          }),
          follow_([source, changes...](QObject& context, const std::function<void()>& refresh) {
              if (source)
                  (QObject::connect(source, changes, &context, refresh), ...);
          }) {}

    void fill(Inputs& inputs) const { fill_(inputs); }
    // Calls `refresh` after each of the row's change signals, for as long as `context` lives.
    void follow(QObject& context, const std::function<void()>& refresh) const { follow_(context, refresh); }

private:
    std::function<void(Inputs&)> fill_;
    std::function<void(QObject&, const std::function<void()>&)> follow_;
};

// The usual row: the property `name` of `source` (a pointer to an observable object), with its
// getter `name()` and its signal `nameChanged()`.
#define BRX_PROPERTY_OF(source, name)                                                                                  \
    source, &std::remove_pointer_t<decltype(source)>::name, &std::remove_pointer_t<decltype(source)>::name##Changed

// Keeps a page's inputs in step with what they are read from: every row fills its field once at
// construction, and a row reads again (its field alone) whenever one of its signals fires.
//
// While the page is off screen (a dashboard page not shown, or the dashboard closed) a signal only
// marks its row stale: a reading that changes a dozen values costs a hidden page nothing but the
// marks, where it would otherwise build the page's inputs, compare them and announce them to
// models nobody looks at. When the page comes on screen the stale rows read again, together, onto
// the inputs the page holds, and the page is announced once; it then shows what it would have
// shown had it followed every change. Main thread only.
class InputsBinding : public QObject {
public:
    template <class Page>
    InputsBinding(Page& page, std::vector<PageInput<typename Page::Inputs>> rows, QObject* parent = nullptr)
        : QObject(parent) {
        using Inputs = typename Page::Inputs;
        auto shared = std::make_shared<const std::vector<PageInput<Inputs>>>(std::move(rows));
        stale_.assign(shared->size(), false);
        refresh_ = [&page, shared] {
            Inputs inputs;
            for (const PageInput<Inputs>& row : *shared)
                row.fill(inputs);
            page.setInputs(inputs);
        };
        catchUp_ = [this, &page, shared] {
            Inputs inputs = page.inputs();
            for (std::size_t i = 0; i < shared->size(); ++i) {
                if (stale_[i])
                    (*shared)[i].fill(inputs);
            }
            clearStale();
            page.setInputs(inputs);
        };
        for (std::size_t i = 0; i < shared->size(); ++i) {
            (*shared)[i].follow(*this, [this, &page, i] {
                stale_[i] = true;
                anyStale_ = true;
                if (page.isOnScreen())
                    catchUp();
            });
        }
        connect(&page, &PageViewModel::onScreenChanged, this, [this](bool onScreen) {
            if (onScreen)
                catchUp();
        });
        refresh();
    }

    // Reads every row again.
    void refresh() {
        clearStale();
        refresh_();
    }
    // Reads the rows whose sources changed since the page last took its inputs, on screen or not:
    // for the page's own state that follows an event as it happens (the charge a discharge started
    // at), which a hidden page must still see.
    void catchUp() {
        if (anyStale_)
            catchUp_();
    }

private:
    void clearStale() {
        std::fill(stale_.begin(), stale_.end(), false);
        anyStale_ = false;
    }

    std::function<void()> refresh_;
    std::function<void()> catchUp_;
    // The rows whose signals fired since they last filled the page.
    std::vector<bool> stale_;
    bool anyStale_ = false;
};
