#pragma once

#include "core/services/Notice.h"

#include <variant>

// A test's notice recorder: calls the handler that takes the notice's type; a notice no handler
// takes is ignored, as the service's idle notices ignore it.
template <class... Handlers> struct NoticeHandlers : Handlers... {
    using Handlers::operator()...;
    void operator()(const auto&) const {}
};

template <class... Handlers> void onNotice(const Notice& raised, Handlers... handlers) {
    std::visit(NoticeHandlers<Handlers...>{handlers...}, raised);
}
