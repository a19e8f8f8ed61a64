/*
 * Swaps the engine's global request timeout and restores it on destruction.
 */
#include "download/engine_testing.h"

#include <atomic>

// Defined by the engine (engine.cpp).
extern std::atomic<double> g_engineRequestTimeout;

ScopedEngineRequestTimeout::ScopedEngineRequestTimeout(double seconds)
    : m_previous(g_engineRequestTimeout.exchange(seconds)) {}

// Nested objects must end in reverse order, or a stale value stays.
ScopedEngineRequestTimeout::~ScopedEngineRequestTimeout() { g_engineRequestTimeout.store(m_previous); }
