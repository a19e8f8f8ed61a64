// A small first-in first-out queue between threads, bounded so that memory
// stays flat however many items pass through it: by a count of items, and
// where a weight is given (the bytes an item holds, say) by their weight as
// well. A queue that is empty takes any one item, however heavy.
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
    // At most capacity items that weigh maxWeight together.
    BoundedQueue(size_t capacity, size_t maxWeight, size_t (*weigh)(const T&))
        : m_capacity(capacity), m_maxWeight(maxWeight), m_weigh(weigh) {}

    // Waits at most `wait` for room; false when there was none. Once the queue
    // is closed the item is dropped and the answer is true.
    bool PushFor(T item, std::chrono::milliseconds wait) {
        const size_t weight = Weigh(item);
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_room.wait_for(lock, wait, [this, weight] { return RoomFor(weight) || m_closed; })) return false;
        if (m_closed) return true;
        Add(std::move(item), weight);
        return true;
    }

    // Waits for room as long as it takes.
    void Push(T item) {
        const size_t weight = Weigh(item);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_room.wait(lock, [this, weight] { return RoomFor(weight) || m_closed; });
        if (m_closed) return;
        Add(std::move(item), weight);
    }

    // The next item; false once the queue is closed and empty.
    bool Pop(T* item) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait(lock, [this] { return !m_items.empty() || m_closed; });
        if (m_items.empty()) return false;
        TakeFront(item);
        return true;
    }

    enum class Popped { kItem, kTimedOut, kClosed };
    // The next item, waiting at most `wait` for one; kClosed once the queue
    // is closed and empty.
    Popped PopFor(T* item, std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_ready.wait_for(lock, wait, [this] { return !m_items.empty() || m_closed; })) return Popped::kTimedOut;
        if (m_items.empty()) return Popped::kClosed;
        TakeFront(item);
        return Popped::kItem;
    }

    // Nothing more comes; with drop, what still waits is let go.
    void Close(bool drop) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        if (drop) {
            m_items.clear();
            m_weights.clear();
            m_weight = 0;
        }
        m_ready.notify_all();
        m_room.notify_all();
    }

private:
    size_t Weigh(const T& item) const { return m_weigh != nullptr ? m_weigh(item) : 0; }
    bool RoomFor(size_t weight) const {
        return m_items.empty() ||
               (m_items.size() < m_capacity && (m_weigh == nullptr || m_weight + weight <= m_maxWeight));
    }
    void Add(T item, size_t weight) {
        m_items.push_back(std::move(item));
        m_weights.push_back(weight);
        m_weight += weight;
        m_ready.notify_one();
    }
    void TakeFront(T* item) {
        *item = std::move(m_items.front());
        m_items.pop_front();
        m_weight -= m_weights.front();
        m_weights.pop_front();
        // A pusher that waits for weight may not be the one whose item fits now.
        if (m_weigh != nullptr)
            m_room.notify_all();
        else
            m_room.notify_one();
    }

    std::mutex m_mutex;
    std::condition_variable m_ready, m_room;
    std::deque<T> m_items;
    std::deque<size_t> m_weights;  // of m_items, one for one
    size_t m_capacity;
    size_t m_maxWeight = 0;
    size_t (*m_weigh)(const T&) = nullptr;
    size_t m_weight = 0;  // of m_items together
    bool m_closed = false;
};
