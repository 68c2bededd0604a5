#include "platform/cloud/PostgresClientLibrary.h"

#include <dlfcn.h>

#include <QStringList>

namespace platform::cloud {

std::optional<PostgresClientLibrary> loadPostgresClientLibrary(const char* soname, QString* problem) {
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (problem)
            *problem = QString::fromLocal8Bit(dlerror());
        return std::nullopt;
    }
    PostgresClientLibrary library;
    QStringList missing;
#define BRX_POSTGRES_RESOLVE(name)                                                                                     \
    library.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                                          \
    if (!library.name)                                                                                                 \
        missing.append(QLatin1String(#name));
    BRX_POSTGRES_FUNCTIONS(BRX_POSTGRES_RESOLVE)
#undef BRX_POSTGRES_RESOLVE
    if (!missing.isEmpty()) {
        dlclose(handle);
        if (problem)
            *problem = QStringLiteral("%1 has no %2").arg(QLatin1String(soname), missing.join(QLatin1String(", ")));
        return std::nullopt;
    }
    // The handle is kept: connections made through it live as long as the program.
    return library;
}

const PostgresClientLibrary* postgresClientLibrary(QString* problem) {
    static QString failure;
    // The soname the program was built against: another major version may differ in its calls.
    static const std::optional<PostgresClientLibrary> library = loadPostgresClientLibrary("libpq.so.5", &failure);
    if (!library && problem)
        *problem = failure;
    return library ? &*library : nullptr;
}

} // namespace platform::cloud
