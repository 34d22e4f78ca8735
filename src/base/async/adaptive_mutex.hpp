#pragma once
// AdaptiveMutex: a mutex for critical sections of a few dozen instructions
// that many threads enter at once (a pool's free list, a semaphore's count).
//
// A plain mutex puts a thread that finds it held to sleep in the kernel at
// once, and the holder then pays a system call to wake it, each far longer
// than the section itself; this one first spins a short while for the
// holder to leave, and sleeps only when it does not. Not recursive. Meets
// the standard Lockable requirements (std::lock_guard, std::unique_lock).
#include <pthread.h>

namespace vantiro::async {

class AdaptiveMutex {
public:
    AdaptiveMutex() noexcept {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    void lock() noexcept { pthread_mutex_lock(&mutex_); }
    bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

}  // namespace vantiro::async
