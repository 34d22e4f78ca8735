#pragma once
// The calling thread's own instance of T, or nothing once it was destroyed.
//
// A thread's thread_local objects are destroyed at its exit in reverse order
// of their construction, so a destructor that runs late (one of an object
// made before T's instance) may still call code that uses T. It then gets
// nullptr instead of the destroyed instance, and does without it. Each T
// has one instance per thread.
//
// The instance lives on the heap, made on the thread's first call: the
// module's thread-local block then holds two words per T whatever T's size
// (a text cache of tens of kilobytes included), so every thread of the
// process, most of which never call this, pays nothing for it, and the block
// stays small enough for the cheap ways of reaching thread-local data.
#include <memory>

namespace vantiro::base {

template <class T>
T* exit_safe_thread_local() noexcept(noexcept(T())) {
    struct Holder {
        bool* gone;
        std::unique_ptr<T> value = std::make_unique<T>();
        ~Holder() { *gone = true; }
    };
    // Trivially destructible, so readable to the thread's very end.
    static thread_local bool gone = false;
    if (gone) return nullptr;
    static thread_local Holder holder{&gone};
    return holder.value.get();
}

}  // namespace vantiro::base
