#pragma once

#include "platform/ipc/Connection.h"
#include "platform/ipc/Interface.h"
#include "platform/ipc/Record.h"

#include <QString>
#include <QtGlobal>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

// What a table of link methods is made of. A method is a tag type with its selector and its C++
// signature, arguments first, then the reply as a std::function (absent for a one-way method);
// everything the link needs (the declaration of its values, their coding both ways, the typed
// call and the typed answer) follows from that signature, so that a method is written once.
namespace contract::methods {

using platform::ipc::ValueSpec;
using platform::ipc::Values;

// How one C++ value crosses the link. A type without a row here is a record (RecordTraits).
template <class T> struct Wire {
    static ValueSpec spec() { return ValueSpec::record(platform::ipc::RecordTraits<T>::typeName()); }
    static void add(Values& out, const T& value) { out.addRecord(value); }
    static T read(const Values& in, int index) { return in.record<T>(index); }
};
template <class T> struct Wire<std::vector<T>> {
    static ValueSpec spec() { return ValueSpec::recordArray({platform::ipc::RecordTraits<T>::typeName()}); }
    static void add(Values& out, const std::vector<T>& value) { out.addRecordArray(value); }
    static std::vector<T> read(const Values& in, int index) { return in.recordArray<T>(index); }
};
template <> struct Wire<bool> {
    static ValueSpec spec() { return ValueSpec::boolean(); }
    static void add(Values& out, bool value) { out.addBool(value); }
    static bool read(const Values& in, int index) { return in.toBool(index); }
};
template <> struct Wire<qint64> {
    static ValueSpec spec() { return ValueSpec::integer(); }
    static void add(Values& out, qint64 value) { out.addInt(value); }
    static qint64 read(const Values& in, int index) { return in.toInt(index); }
};
template <> struct Wire<std::uint8_t> {
    static ValueSpec spec() { return ValueSpec::uint8(); }
    static void add(Values& out, std::uint8_t value) { out.addUInt8(value); }
    static std::uint8_t read(const Values& in, int index) { return in.toUInt8(index); }
};
template <> struct Wire<double> {
    static ValueSpec spec() { return ValueSpec::real(); }
    static void add(Values& out, double value) { out.addDouble(value); }
    static double read(const Values& in, int index) { return in.toDouble(index); }
};
template <> struct Wire<QString> {
    static ValueSpec spec() { return ValueSpec::string(); }
    static void add(Values& out, const QString& value) { out.addString(value); }
    static QString read(const Values& in, int index) { return in.toString(index); }
};
template <> struct Wire<std::optional<QString>> {
    static ValueSpec spec() { return ValueSpec::optionalString(); }
    static void add(Values& out, const std::optional<QString>& value) { out.addOptionalString(value); }
    static std::optional<QString> read(const Values& in, int index) { return in.toOptionalString(index); }
};
template <> struct Wire<std::optional<qint64>> {
    static ValueSpec spec() { return ValueSpec::optionalNumber(); }
    static void add(Values& out, const std::optional<qint64>& value) { out.addOptionalNumber(value); }
    static std::optional<qint64> read(const Values& in, int index) { return in.toOptionalNumber(index); }
};

// The values of a tuple type: their declaration, their coding, their reading.
template <class Tuple> QList<ValueSpec> specsOf() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return QList<ValueSpec>{Wire<std::tuple_element_t<I, Tuple>>::spec()...};
    }
    (std::make_index_sequence<std::tuple_size_v<Tuple>>());
}
template <class... T> Values encode(const T&... values) {
    Values out;
    (Wire<T>::add(out, values), ...);
    return out;
}
template <class Tuple> Tuple decode(const Values& in) {
    return [&in]<std::size_t... I>(std::index_sequence<I...>) {
        return Tuple{Wire<std::tuple_element_t<I, Tuple>>::read(in, static_cast<int>(I))...};
    }
    (std::make_index_sequence<std::tuple_size_v<Tuple>>());
}

// A reply: the callback the handler answers through, and the values it carries.
template <class F> struct ReplyShape { static constexpr bool isReply = false; };
template <class... R> struct ReplyShape<std::function<void(R...)>> {
    static constexpr bool isReply = true;
    using Callback = std::function<void(R...)>;
    using Values = std::tuple<std::decay_t<R>...>;

    // The callback a handler answers through, sending its values back over `reply`.
    static Callback answering(platform::ipc::Reply reply) {
        return [reply = std::move(reply)](R... values) { reply.send(encode<std::decay_t<R>...>(values...)); };
    }
    // The handler of the values a reply brings, handing them to `callback`.
    static platform::ipc::ReplyHandler handing(Callback callback) {
        return [callback = std::move(callback)](const platform::ipc::Values& in) {
            std::apply(callback, decode<Values>(in));
        };
    }
};

// What a client that guards its calls answers in the service's place when no answer comes (no
// connection, a failed transport, a time-out): `NoAnswer<Reply>::values()`, the reply's values,
// given beside the reply types of a table. A reply without one is answered only by the service.
template <class Reply> struct NoAnswer {};
template <class Reply>
concept Guarded = requires {
    { NoAnswer<Reply>::values() } -> std::same_as<typename ReplyShape<Reply>::Values>;
};

// What a signature `void(Arguments..., Reply)` (or `void(Arguments...)` one way) splits into.
template <class Sig> struct Shape;
template <class... P> struct Shape<void(P...)> {
private:
    using All = std::tuple<std::decay_t<P>...>;
    static constexpr std::size_t kCount = sizeof...(P);
    template <std::size_t N, class = void> struct Last { using type = void; };
    template <std::size_t N> struct Last<N, std::enable_if_t<(N > 0)>> {
        using type = std::tuple_element_t<N - 1, All>;
    };
    template <std::size_t... I> static std::tuple<std::tuple_element_t<I, All>...> first(std::index_sequence<I...>);

public:
    using Reply = typename Last<kCount>::type;
    static constexpr bool oneWay = !ReplyShape<Reply>::isReply;
    using Arguments = decltype(first(std::make_index_sequence < oneWay ? kCount : kCount - 1 > ()));
};

// The declaration of one method on the link.
template <class Method> platform::ipc::MethodSpec methodSpec() {
    using S = Shape<typename Method::Signature>;
    std::optional<QList<ValueSpec>> reply;
    if constexpr (!S::oneWay)
        reply = specsOf<typename ReplyShape<typename S::Reply>::Values>();
    return platform::ipc::MethodSpec{Method::selector(), specsOf<typename S::Arguments>(), std::move(reply), false};
}

// How often a client may call a method: at any time, or no sooner than `seconds` after the last
// call let through, as a command (it moves hardware or starts a run) or as a read that runs a tool
// or touches the SMC.
struct RateLimit {
    enum class Kind { none, command, hardwareRead };
    Kind kind = Kind::none;
    double seconds = 0;

    constexpr bool limited() const { return kind != Kind::none; }
};
inline constexpr RateLimit unlimited{};
constexpr RateLimit command(double seconds) {
    return {RateLimit::Kind::command, seconds};
}
constexpr RateLimit hardwareRead(double seconds) {
    return {RateLimit::Kind::hardwareRead, seconds};
}

// One call of `Method` in hand: its arguments and the callback it answers through (none one way).
struct NoReply {};
template <class Method> struct Call {
    using S = Shape<typename Method::Signature>;
    using Arguments = typename S::Arguments;
    using Reply = std::conditional_t<S::oneWay, NoReply, typename S::Reply>;

    Arguments arguments;
    Reply reply;

    // A call made in this process, its values already of the declared types.
    template <class... P> static Call made(P&&... values) {
        auto all = std::forward_as_tuple(std::forward<P>(values)...);
        constexpr std::size_t count = std::tuple_size_v<Arguments>;
        return [&all]<std::size_t... I>(std::index_sequence<I...>) {
            if constexpr (S::oneWay)
                return Call{Arguments{std::get<I>(std::move(all))...}, NoReply{}};
            else
                return Call{Arguments{std::get<I>(std::move(all))...}, Reply(std::get<count>(std::move(all)))};
        }
        (std::make_index_sequence<count>());
    }
    // A call from the link, already checked against the method's declaration, whose callback
    // answers over the link.
    static Call received(const platform::ipc::IncomingCall& call) {
        if constexpr (S::oneWay)
            return Call{decode<Arguments>(call.arguments), NoReply{}};
        else
            return Call{decode<Arguments>(call.arguments), ReplyShape<Reply>::answering(call.reply)};
    }

    // Hands the call to the member of the method's name of `target`.
    template <class Target> void deliver(Target&& target) && {
        std::apply(
            [&](auto&... values) {
                if constexpr (S::oneWay)
                    Method::invoke(target, std::move(values)...);
                else
                    Method::invoke(target, std::move(values)..., std::move(reply));
            },
            arguments);
    }
};

// Calls `take` with the parameters converted to the method's declared types: the typed face of a
// member generated from a table row (a call that does not match the signature fails here).
template <class Sig> struct Typed;
template <class... P> struct Typed<void(P...)> {
    template <class Take> static void call(Take&& take, P... values) { take(std::forward<P>(values)...); }
};

// Finds the method of `selector` among those `forEach` visits and hands `found` its tag
// (std::type_identity<Method>). False when none has it.
template <class ForEach, class Found> bool withMethod(ForEach&& forEach, const QString& selector, Found&& found) {
    bool hit = false;
    forEach([&](auto tag) {
        if (!hit && selector == decltype(tag)::type::selector()) {
            hit = true;
            found(tag);
        }
    });
    return hit;
}

// Calls the method named `name` of its first argument with the others: how a table row reaches
// the handler of the same name without spelling out its parameters.
#define BRX_METHOD_INVOKER(name)                                                                                       \
    [](auto&& target, auto&&... arguments) -> decltype(target.name(std::forward<decltype(arguments)>(arguments)...)) { \
        return target.name(std::forward<decltype(arguments)>(arguments)...);                                           \
    }

// A member named after a table row: it takes the row's signature and hands the call, as a
// Call<tags::name>, to the member function `sink` of its class.
#define BRX_METHOD_CALL_MEMBER(tags, name, sink)                                                                       \
    template <class... A> void name(A&&... values) {                                                                   \
        contract::methods::Typed<tags::name::Signature>::call(                                                         \
            [this](auto&&... typed) {                                                                                  \
                sink(contract::methods::Call<tags::name>::made(std::forward<decltype(typed)>(typed)...));              \
            },                                                                                                         \
            std::forward<A>(values)...);                                                                               \
    }

} // namespace contract::methods
