/*
 * All waits run on one set of state under m_mutex: the earliest time of the next turn, the end of
 * the latest pause, the count of holds and the stop flag. WaitTurn reads it afresh after every
 * wake-up, so a method that shortens a wait only has to change the state and notify m_wake. Stop
 * is final, since nothing clears the flag.
 */
#include "download/request_pacer.h"

namespace {

RequestPacer::Clock::duration Seconds(double seconds) {
    return std::chrono::duration_cast<RequestPacer::Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

RequestPacer::RequestPacer(double maxRate) : m_nextTurn(Clock::now()), m_pausedUntil(Clock::now()) {
    // A maxRate of 4 gives turns 250 ms apart; at 0 or below the interval stays zero.
    if (maxRate > 0) m_interval = Seconds(1.0 / maxRate);
}

// The loop is needed because m_wake also wakes sleepers for pauses and releases, and may wake them
// for nothing.
bool RequestPacer::WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point until) {
    while (!m_stopped && Clock::now() < until) m_wake.wait_until(lock, until);
    return !m_stopped;
}

bool RequestPacer::WaitTurn() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_stopped) return false;
        if (m_holds > 0) {
            m_wake.wait(lock);
            continue;
        }
        const Clock::time_point now = Clock::now();
        // A pause set while waiting is seen on the next pass.
        const Clock::time_point ready = m_pausedUntil > m_nextTurn ? m_pausedUntil : m_nextTurn;
        if (now >= ready) {
            // Turns are handed out one interval apart; a connection that was
            // idle does not save up a burst.
            m_nextTurn = now + m_interval;
            return true;
        }
        m_wake.wait_until(lock, ready);
    }
}

void RequestPacer::PauseAll(double seconds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Clock::time_point until = Clock::now() + Seconds(seconds);
    if (until > m_pausedUntil) m_pausedUntil = until;
    m_wake.notify_all();
}

bool RequestPacer::Sleep(double seconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return WaitUntil(lock, Clock::now() + Seconds(seconds));
}

void RequestPacer::Hold() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // No notification: a hold opens no wait.
    ++m_holds;
}

void RequestPacer::Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An unmatched Release leaves the count at zero.
    if (m_holds > 0) --m_holds;
    m_wake.notify_all();
}

void RequestPacer::Stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    m_wake.notify_all();
}

bool RequestPacer::Stopped() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopped;
}
