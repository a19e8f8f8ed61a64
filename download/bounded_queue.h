// A small first-in first-out queue between threads, bounded so that memory
// stays flat however many items pass through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity) : m_capacity(capacity) {}

    // Waits at most `wait` for room; false when there was none. Once the queue
    // is closed the item is dropped and the answer is true.
    bool PushFor(T item, std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_room.wait_for(lock, wait, [this] { return m_items.size() < m_capacity || m_closed; })) return false;
        if (m_closed) return true;
        m_items.push_back(std::move(item));
        m_ready.notify_one();
        return true;
    }

    // Waits for room as long as it takes.
    void Push(T item) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_room.wait(lock, [this] { return m_items.size() < m_capacity || m_closed; });
        if (m_closed) return;
        m_items.push_back(std::move(item));
        m_ready.notify_one();
    }

    // The next item; false once the queue is closed and empty.
    bool Pop(T* item) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait(lock, [this] { return !m_items.empty() || m_closed; });
        if (m_items.empty()) return false;
        *item = std::move(m_items.front());
        m_items.pop_front();
        m_room.notify_one();
        return true;
    }

    enum class Popped { kItem, kTimedOut, kClosed };
    // The next item, waiting at most `wait` for one; kClosed once the queue
    // is closed and empty.
    Popped PopFor(T* item, std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_ready.wait_for(lock, wait, [this] { return !m_items.empty() || m_closed; })) return Popped::kTimedOut;
        if (m_items.empty()) return Popped::kClosed;
        *item = std::move(m_items.front());
        m_items.pop_front();
        m_room.notify_one();
        return Popped::kItem;
    }

    // Nothing more comes; with drop, what still waits is let go.
    void Close(bool drop) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        if (drop) m_items.clear();
        m_ready.notify_all();
        m_room.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready, m_room;
    std::deque<T> m_items;
    size_t m_capacity;
    bool m_closed = false;
};
