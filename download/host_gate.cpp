/*
 * Makes callers wait on one condition variable until the time, the hold count and the stop flag
 * let them go. WaitTurn looks at all three, Sleep only at its own time and the stop. PauseAll,
 * Release and Stop wake every waiter to look again; Hold need not, since WaitTurn tests the count
 * after each wake.
 */
#include "download/host_gate.h"

namespace {

HostGate::Clock::duration Seconds(double seconds) {
    return std::chrono::duration_cast<HostGate::Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

HostGate::HostGate(double maxRate) : m_nextTurn(Clock::now()), m_pausedUntil(Clock::now()) {
    // Without a cap the interval stays zero; a rate of 4 gives turns 250 ms apart.
    if (maxRate > 0) m_interval = Seconds(1.0 / maxRate);
}

// Other callers' notifications wake this too, hence the loop around the wait.
bool HostGate::WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point until) {
    while (!m_stopped && Clock::now() < until) m_wake.wait_until(lock, until);
    return !m_stopped;
}

bool HostGate::WaitTurn() {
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

void HostGate::PauseAll(double seconds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Clock::time_point until = Clock::now() + Seconds(seconds);
    // A shorter pause never cuts a longer one: with 30 s left, PauseAll(5) changes nothing.
    if (until > m_pausedUntil) m_pausedUntil = until;
    m_wake.notify_all();
}

bool HostGate::Sleep(double seconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return WaitUntil(lock, Clock::now() + Seconds(seconds));
}

void HostGate::Hold() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_holds;
}

void HostGate::Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_holds > 0) --m_holds;
    m_wake.notify_all();
}

void HostGate::Stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    m_wake.notify_all();
}

bool HostGate::Stopped() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopped;
}
