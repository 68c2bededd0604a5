#pragma once

#include "core/contract/BrenmoralixProtocol.h"

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>

// A stand-in for the service made from its method table: every method of the table is a member
// that records the call (its selector, its arguments as they would cross the link, and its reply)
// and hands it to the test. A new method needs nothing here.
namespace testsupport {

// One call as the recorder took it.
struct RecordedCall {
    QString selector;
    platform::ipc::Values arguments;
    // Answers with the standing answer of the call's reply type as it is when called; empty for a
    // one-way method.
    std::function<void()> reply;

    // The argument at `index`, as the method declares it.
    template <class T> T argument(int index) const { return contract::methods::Wire<T>::read(arguments, index); }
};

// What recorded calls answer, one set of values per reply type: the reply's no-answer values
// (`contract::methods::NoAnswer`) until a test sets others, and for a reply without them its values
// as new. Shared by the recorder and the test, which may change an answer before a reply is given.
class StandingAnswers {
public:
    template <class Reply> using Values = typename contract::methods::ReplyShape<Reply>::Values;

    template <class Reply, class... V> void set(V&&... values) {
        std::lock_guard lock(mutex_);
        answers_[typeid(Reply)] = Values<Reply>(std::forward<V>(values)...);
    }

    template <class Reply> Values<Reply> get() const {
        std::lock_guard lock(mutex_);
        if (auto found = answers_.find(typeid(Reply)); found != answers_.end())
            return std::any_cast<Values<Reply>>(found->second);
        if constexpr (contract::methods::Guarded<Reply>)
            return contract::methods::NoAnswer<Reply>::values();
        else
            return {};
    }

private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::any> answers_;
};

namespace detail {

// The part of the recorder every generated member calls.
class RecorderCore : public BrenmoralixDaemonProtocol {
public:
    using Sink = std::function<void(RecordedCall)>;

    RecorderCore(std::shared_ptr<StandingAnswers> answers, Sink sink)
        : answers_(std::move(answers)), sink_(std::move(sink)) {}

protected:
    template <class Method, class... P> void take(P&&... values) {
        using Call = contract::methods::Call<Method>;
        auto call = Call::made(std::forward<P>(values)...);
        RecordedCall recorded;
        recorded.selector = Method::selector();
        recorded.arguments =
            std::apply([](const auto&... each) { return contract::methods::encode(each...); }, call.arguments);
        if constexpr (!contract::methods::Shape<typename Method::Signature>::oneWay) {
            recorded.reply = [answers = answers_, reply = std::move(call.reply)] {
                std::apply(reply, answers->template get<typename Call::Reply>());
            };
        }
        sink_(std::move(recorded));
    }

private:
    std::shared_ptr<StandingAnswers> answers_;
    Sink sink_;
};

// One layer per row, overriding that row's member with its exact parameters (taken apart from the
// row's signature) and handing the call to the core.
#define BRX_RECORDING_LAYER(name_, ...)                                                                                \
    template <class Base, class Signature> struct Records_##name_;                                                     \
    template <class Base, class... P> struct Records_##name_<Base, void(P...)> : Base {                                \
        using Base::Base;                                                                                              \
        void name_(P... values) override { this->template take<daemon_method::name_>(std::forward<P>(values)...); }    \
    };                                                                                                                 \
    template <class Base> using RecordingLayer_##name_ = Records_##name_<Base, daemon_method::name_::Signature>;
BRX_DAEMON_METHODS(BRX_RECORDING_LAYER)
#undef BRX_RECORDING_LAYER

// The layers stacked on the core, the first row outermost.
template <class Base, template <class> class... Layers> struct Stack;
template <class Base> struct Stack<Base> { using type = Base; };
template <class Base, template <class> class First, template <class> class... Rest> struct Stack<Base, First, Rest...> {
    using type = First<typename Stack<Base, Rest...>::type>;
};

#define BRX_RECORDING_LAYER_NAME(name, ...) , RecordingLayer_##name
using Recorder = Stack<RecorderCore BRX_DAEMON_METHODS(BRX_RECORDING_LAYER_NAME)>::type;
#undef BRX_RECORDING_LAYER_NAME

} // namespace detail

// The service as a recorder: each call goes to `sink`, whose test keeps it, answers it at once or
// later through `RecordedCall::reply`, or never.
class RecordingDaemon final : public detail::Recorder {
public:
    RecordingDaemon(std::shared_ptr<StandingAnswers> answers, Sink sink)
        : detail::Recorder(std::move(answers), std::move(sink)) {}
};

} // namespace testsupport
