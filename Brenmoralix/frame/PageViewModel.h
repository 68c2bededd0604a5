#pragma once

#include <QObject>

#include <functional>
#include <utility>

// The pattern of a page's view model, as the menu-bar panel has it:
//  - the values the page shows from the application model are one plain `Inputs` struct with ==,
//    set whole by one binding (InputsBinding) and announced by changed() only when they differ;
//  - everything the views read is a pure function of the inputs, kept in free formatters that the
//    tests check by tables of cases, without drawing;
//  - an edit by the user goes out as a signal of the page, which the binding hands to the model.
// A page lists its inputs once, in its struct; the binding lists the model's signals it follows.
class PageViewModel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    // Any input changed: every output is to be read again.
    void changed();
};

// The inputs of a page, held by its view model (a PageViewModel) as a member:
//     using Inputs = PanelInputs;
//     const Inputs& inputs() const { return inputs_.value(); }
//     void setInputs(const Inputs& inputs) { inputs_.set(inputs); }
//     PageInputs<PanelInputs> inputs_{*this};
template <class Inputs> class PageInputs {
public:
    explicit PageInputs(PageViewModel& page) : page_(page) {}

    const Inputs& value() const { return value_; }
    // Takes new values; announces them on the page only when something differs.
    void set(const Inputs& inputs) {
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

// Keeps a page's inputs in step with the application model: `read` builds the whole struct, once at
// construction and again whenever one of the followed signals fires. Main thread only.
class InputsBinding : public QObject {
public:
    template <class Page>
    InputsBinding(Page& page, std::function<typename Page::Inputs()> read, QObject* parent = nullptr)
        : QObject(parent), refresh_([&page, read = std::move(read)] { page.setInputs(read()); }) {}

    // Follows these change signals of `sender` from now on.
    template <class Sender, class... Signals> void follow(Sender* sender, Signals... changes) {
        (connect(sender, changes, this, [this] { refresh(); }), ...);
    }
    void refresh() { refresh_(); }

private:
    std::function<void()> refresh_;
};
