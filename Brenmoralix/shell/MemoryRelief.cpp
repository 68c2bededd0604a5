/*
 * Frees memory once the interface has settled after a page or window visibility change. Each
 * trigger restarts one single-shot timer, so a burst of changes ends in one relieve() pass.
 */
#include "Brenmoralix/shell/MemoryRelief.h"

#include "Brenmoralix/frame/DashboardModel.h"

#include <QQmlEngine>
#include <QThread>
#include <QWindow>

#include <malloc.h>

void MemoryRelief::shareArenas() {
    ::mallopt(M_ARENA_MAX, 2);
}

MemoryRelief::MemoryRelief(QQmlEngine& engine, Options options, QObject* parent)
    : QObject(parent), engine_(engine), trimAllocator_(std::move(options.trimAllocator)) {
    if (!trimAllocator_)
        trimAllocator_ = [] { ::malloc_trim(0); };
    settle_.setSingleShot(true);
    settle_.setInterval(options.settle);
    settle_.setTimerType(Qt::CoarseTimer);
    connect(&settle_, &QTimer::timeout, this, &MemoryRelief::relieve);
}

void MemoryRelief::followPages(const DashboardModel& dashboard) {
    // `shown` lives in the lambda and keeps the last tab text, so dashboard changes that leave the
    // tab alone do not restart the timer.
    connect(&dashboard, &DashboardModel::changed, this,
            [this, &dashboard, shown = dashboard.selectedTabText()]() mutable {
                if (dashboard.selectedTabText() == shown)
                    return;
                shown = dashboard.selectedTabText();
                soon();
            });
}

void MemoryRelief::followWindow(const QWindow& window) {
    connect(&window, &QWindow::visibleChanged, this, &MemoryRelief::soon);
}

void MemoryRelief::soon() {
    Q_ASSERT(QThread::currentThread() == thread());
    settle_.start();
}

void MemoryRelief::relieve() {
    Q_ASSERT(QThread::currentThread() == thread());
    // The allocator comes last, so it can return what the two engine steps have just freed.
    engine_.collectGarbage();
    engine_.trimComponentCache();
    trimAllocator_();
}
