// The pace of every request to the server: the request rate
// cap over all connections, a pause the server asked for (Retry-After) that
// holds every connection, a hold while the user is asked, and the stop of the
// run, which opens every wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class RequestPacer {
public:
    using Clock = std::chrono::steady_clock;

    // maxRate: requests per second over all connections; 0 for no cap.
    explicit RequestPacer(double maxRate);

    // Waits until this request may go out: past any pause, and at least
    // 1/maxRate after the previous request's turn. False when the run stops
    // first.
    bool WaitTurn();
    // No request leaves before now + seconds (a later pause already set wins).
    void PauseAll(double seconds);
    // Sleeps for seconds; false when the run stops first.
    bool Sleep(double seconds);
    // While held (by any number of holders), no turn is given: a question to
    // the user holds every connection, as one download would wait for it.
    void Hold();
    void Release();

    void Stop();
    bool Stopped() const;

private:
    bool WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point until);

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    Clock::duration m_interval{};
    Clock::time_point m_nextTurn;
    Clock::time_point m_pausedUntil;
    bool m_stopped = false;
    int m_holds = 0;
};
