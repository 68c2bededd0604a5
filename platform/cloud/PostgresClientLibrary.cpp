#include "platform/cloud/PostgresClientLibrary.h"

#include <dlfcn.h>

#include <mutex>

namespace platform::cloud {

const PostgresClientLibrary* postgresClientLibrary(QString* problem) {
    static std::once_flag loaded;
    static PostgresClientLibrary library;
    static const PostgresClientLibrary* available = nullptr;
    static QString failure;
    std::call_once(loaded, [] {
        // The soname the program was built against: another major version may differ in its calls.
        void* handle = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            failure = QString::fromLocal8Bit(dlerror());
            return;
        }
        bool complete = true;
#define BRX_POSTGRES_RESOLVE(name)                                                                                     \
    library.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                                          \
    if (!library.name) {                                                                                               \
        failure = QStringLiteral("libpq.so.5 has no %1").arg(QLatin1String(#name));                                    \
        complete = false;                                                                                              \
    }
        BRX_POSTGRES_FUNCTIONS(BRX_POSTGRES_RESOLVE)
#undef BRX_POSTGRES_RESOLVE
        // The handle is kept: connections made through it live as long as the program.
        if (complete)
            available = &library;
    });
    if (!available && problem)
        *problem = failure;
    return available;
}

} // namespace platform::cloud
