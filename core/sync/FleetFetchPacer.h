#pragma once

#include "platform/clock/Scheduler.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

// When the fleet's changes are fetched: on each push, and on a poll. One fetch runs at a time; a push
// during it asks for one more after it, since the running fetch may have read the zone before the
// pushed change.
//
// A push names the newest change it stands for. (A push that carried its changes whole and in
// order never comes here: the fleet took them. What comes is what still needs a read.) One that
// names no change beyond what the fleet already holds fetches nothing (a fetch begun after the save brought it), and
// one that names a later change costs one fetch of the zone's changes since the last one, on the change number's index:
// after a lone save, that save's record alone. So a push costs at most one small read, whatever it
// says.
//
// A push fetches at once, so a change reaches the other Macs within the time of a fetch. Only a burst
// waits: once `kBurstFetches` fetches began within `kSettleSeconds`, the next push waits for the end
// of that time, and one fetch then serves every push that came meanwhile. Ten Macs of a user saving
// every 5 s push each of the others about twice a second, each fetched at once; a hundred would push
// twenty times a second and cost each Mac three fetches a second rather than twenty.
//
// A push whose fetch brought nothing new named a change that is not there: anyone who may notify the
// account's channel can send such pushes by the thousand. After each such fetch the next push waits
// twice as long since the last fetch, up to `kLongestSettleSeconds`, and a push whose fetch brings a
// change puts the wait back to a second: a flood of empty pushes costs a fetch a minute, not three a
// second. Main queue only.
class FleetFetchPacer {
public:
    static constexpr double kSettleSeconds = 1.0;
    static constexpr double kLongestSettleSeconds = 60.0;
    static constexpr int kBurstFetches = 3;

    // Fetches the fleet's changes (`afterPush`: for a push) and calls `done` once it has answered,
    // on the main queue.
    using Fetch = std::function<void(bool afterPush, std::function<void()> done)>;
    // The newest change number the fleet holds (see `CloudKitManager::fleetChangeNumber`).
    using Holds = std::function<std::int64_t()>;

    FleetFetchPacer(platform::Scheduler& scheduler, Fetch fetch, Holds holds);
    ~FleetFetchPacer();
    FleetFetchPacer(const FleetFetchPacer&) = delete;
    FleetFetchPacer& operator=(const FleetFetchPacer&) = delete;

    // A push naming the newest change `change` it stands for; 0 when it names none.
    void push(std::int64_t change);
    // A fetch for its own sake (a poll, a first look): at once, unless one runs or is due.
    void poll();

private:
    void request(bool afterPush);
    // `named`: the change the pushes it serves named (0: none, or a poll).
    void start(bool afterPush, std::int64_t named);
    // Whether the pushed change `change` is one the fleet holds already.
    bool held(std::int64_t change) const;

    platform::Scheduler& scheduler_;
    Fetch fetch_;
    Holds holds_;
    bool running_ = false;
    bool pushWaiting_ = false;
    // The newest change a push named while a fetch ran (0: one named none).
    std::int64_t waitingChange_ = 0;
    // Whether pushes wait for the settled fetch, and the newest change they named (0: one named none).
    bool pushSettling_ = false;
    std::int64_t settlingChange_ = 0;
    // When the last fetches began, the newest last, at most `kBurstFetches` of them.
    std::deque<platform::MonotonicTime> starts_;
    // How long a push waits since the last fetch began, once pushes brought nothing (see above);
    // none while they bring changes.
    platform::Duration emptyPushWait_{};
    // The fetch that serves the pushes of a burst, due at the end of the settle time.
    platform::WorkItem settled_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
