#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

class DashboardModel;
class QQmlEngine;
class QWindow;

// What the views let go of, handed back to the system. A page left frees its objects into the
// allocator, and the types it compiled stay in the engine's cache; glibc keeps freed memory in its
// arenas for the next allocation, so the process's private memory would stay at its highest. A
// moment after the dashboard leaves a page, opens or closes, this drops the engine's unused types
// and its script garbage and gives the allocator's free pages back. Main thread only.
class MemoryRelief final : public QObject {
public:
    // glibc gives each thread that allocates an arena of its own (up to eight per core), and what a
    // thread frees stays in its arena. Capped at two, the main thread keeps its own and every other
    // thread shares one. To be called first thing in main, before any thread starts.
    static void shareArenas();

    struct Options {
        // Gives the allocator's free pages back; glibc's malloc_trim when empty.
        std::function<void()> trimAllocator;
        // Long enough for the objects let go to be deleted and the next frames drawn, short enough
        // that the memory comes back while the user still looks at the page.
        std::chrono::milliseconds settle{1500};
    };

    MemoryRelief(QQmlEngine& engine, Options options, QObject* parent = nullptr);

    // Relieve after each page the dashboard leaves, and after `window` opens or closes. Several in
    // a row are one relief, once things have settled.
    void followPages(const DashboardModel& dashboard);
    void followWindow(const QWindow& window);

private:
    void soon();
    void relieve();

    QQmlEngine& engine_;
    std::function<void()> trimAllocator_;
    QTimer settle_;
};
