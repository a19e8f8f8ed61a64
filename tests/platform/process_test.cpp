// Process services of the platform: the named mutex, threads, the heap and
// the current directory, the same contract on both platforms.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/app.h"
#include "platform/heap.h"
#include "platform/thread.h"

namespace {

TEST(PlatformMutex, SecondHandleOnTheNameSeesTheOwner) {
    const wchar_t* name = L"vexlor_platform_test_mutex";
    HANDLE first = PlatformCreateMutex(name);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(PlatformWaitForObject(first, 0), kWaitObject0);

    // Another thread with its own handle on the same name: a poll times out.
    unsigned seen = 0;
    // The wait needs a second thread: a Win32 mutex is recursive, so the owning thread would get
    // it at once even through another handle.
    std::thread other([&] {
        HANDLE second = PlatformCreateMutex(name);
        // A null handle is recorded as kWaitFailed, which the check for kWaitTimeout after the
        // join tells apart from a busy mutex.
        seen = second ? PlatformWaitForObject(second, 0) : kWaitFailed;
        EXPECT_FALSE(PlatformReleaseMutex(second)) << "not the owner";
        PlatformCloseHandle(second);
    });
    other.join();
    EXPECT_EQ(seen, kWaitTimeout);

    EXPECT_TRUE(PlatformReleaseMutex(first));
    std::thread after([&] {
        HANDLE second = PlatformCreateMutex(name);
        // The wait takes ownership, so this same thread has to release the mutex before it ends;
        // closing the handle alone would not do that.
        seen = PlatformWaitForObject(second, 0);
        PlatformReleaseMutex(second);
        PlatformCloseHandle(second);
    });
    after.join();
    EXPECT_EQ(seen, kWaitObject0) << "free once released";
    PlatformCloseHandle(first);
}

unsigned RaiseFlag(void* param) {
    static_cast<std::atomic<int>*>(param)->store(1);
    return 0;
}

TEST(PlatformThread, RunsTheProcedureDetached) {
    std::atomic<int> flag{0};
    ASSERT_TRUE(PlatformCreateThread(RaiseFlag, &flag));
    // A detached thread cannot be joined, so the flag is polled: at most 500 sleeps of 10 ms,
    // about 5 s, ending early once it is set.
    for (int i = 0; i < 500 && flag.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(flag.load(), 1);
}

TEST(PlatformHeap, ZeroedBlocksAreZeroAndEveryBlockIsUsable) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{1} << 22}) {
        unsigned char* z = static_cast<unsigned char*>(PlatformHeapAllocZeroed(size));
        ASSERT_NE(z, nullptr) << size;
        // A step of 511 samples the block: for 4096 bytes it reads 0, 511 and so on up to 4088,
        // and the last byte, 4095, is checked separately below. Size 0 reads nothing but still has
        // to give a non-null pointer.
        for (size_t i = 0; i < size; i += 511) EXPECT_EQ(z[i], 0) << i;
        if (size) {
            EXPECT_EQ(z[size - 1], 0);
        }
        PlatformHeapFree(z);
        void* p = PlatformHeapAlloc(size);
        ASSERT_NE(p, nullptr) << size;
        if (size) std::memset(p, 0xAB, size);
        PlatformHeapFree(p);
    }
    PlatformHeapFree(nullptr);
}

TEST(PlatformDirectory, CurrentDirectoryAndATooSmallBuffer) {
    wchar_t buf[260];
    const int n = PlatformGetCurrentDirectory(buf, 260);
    ASSERT_GT(n, 0);
    EXPECT_EQ(static_cast<int>(std::wcslen(buf)), n);
    wchar_t tiny[2];
    // The returned length leaves out the NUL, so for n of 2 or more two wide characters cannot
    // hold the path: n = 2 would need three. The call then has to return 0.
    EXPECT_EQ(PlatformGetCurrentDirectory(tiny, n < 2 ? n : 2), n < 2 ? n : 0);
}

}  // namespace
