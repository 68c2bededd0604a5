#pragma once

#include "platform/clock/Scheduler.h"

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>
#include <utility>

// The building blocks of the model's observable objects.
//
// BRX_OBSERVABLE(type, name, Name, start) declares one plain property for the views: the property
// `name` with its getter, the setter `setName` and the signal `nameChanged`, and the stored value with
// its start value. Every write announces a change, also of an equal value. BRX_OBSERVABLE_OPTIONAL
// is the same for a value that may be absent: the views read it as undefined then. Both leave the
// class in its private section.
#define BRX_OBSERVABLE(type, name, Name, start)                                                                        \
    Q_PROPERTY(type name READ name WRITE set##Name NOTIFY name##Changed)                                               \
public:                                                                                                                \
    const type& name() const {                                                                                         \
        return name##_;                                                                                                \
    }                                                                                                                  \
    void set##Name(type value) {                                                                                       \
        name##_ = std::move(value);                                                                                    \
        emit name##Changed();                                                                                          \
    }                                                                                                                  \
    Q_SIGNAL void name##Changed();                                                                                     \
                                                                                                                       \
private:                                                                                                               \
    type name##_ = start;

#define BRX_OBSERVABLE_OPTIONAL(type, name, Name)                                                                      \
    Q_PROPERTY(QVariant name READ name##Value NOTIFY name##Changed)                                                    \
public:                                                                                                                \
    const std::optional<type>& name() const {                                                                          \
        return name##_;                                                                                                \
    }                                                                                                                  \
    void set##Name(std::optional<type> value) {                                                                        \
        name##_ = std::move(value);                                                                                    \
        emit name##Changed();                                                                                          \
    }                                                                                                                  \
    Q_SIGNAL void name##Changed();                                                                                     \
                                                                                                                       \
private:                                                                                                               \
    QVariant name##Value() const {                                                                                     \
        return ::model::viewValue(name##_);                                                                            \
    }                                                                                                                  \
    std::optional<type> name##_;

namespace model {

// QML's view of the model's values: a time as a date in UTC, none as undefined.
QVariant viewValue(const std::optional<platform::WallTime>& time);
QVariant viewValue(const std::optional<QString>& text);
QVariant viewValue(const std::optional<double>& number);
QDateTime viewTime(platform::WallTime time);

// A callback that may arrive on any thread: it holds `owner` weakly and runs `work` with the owner
// and the arguments on the main queue, if the owner still exists by then.
template <class... Args, class Owner, class Work>
std::function<void(Args...)> onMainQueue(platform::Scheduler& scheduler, Owner* owner, Work work) {
    return [scheduler = &scheduler, self = QPointer<Owner>(owner), work = std::move(work)](Args... args) {
        scheduler->post([self, work, ... args = std::move(args)] {
            if (self)
                work(*self, args...);
        });
    };
}

} // namespace model
