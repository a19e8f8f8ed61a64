// Test hooks of the download engine. Only tests include this header;
// engine_testing.cpp is linked by tests only.
#pragma once

// Sets what EngineRequestTimeout() gives, for the runs that start after, so
// that a test of a stalled tile ends in seconds. Restores the previous value
// when the object goes.
class ScopedEngineRequestTimeout {
public:
    explicit ScopedEngineRequestTimeout(double seconds);
    ~ScopedEngineRequestTimeout();
    ScopedEngineRequestTimeout(const ScopedEngineRequestTimeout&) = delete;
    ScopedEngineRequestTimeout& operator=(const ScopedEngineRequestTimeout&) = delete;

private:
    double m_previous;
};
