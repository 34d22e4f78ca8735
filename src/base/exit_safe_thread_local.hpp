#pragma once
// The calling thread's own instance of T, or nothing once it was destroyed.
//
// A thread's thread_local objects are destroyed at its exit in reverse order
// of their construction, so a destructor that runs late (one of an object
// made before T's instance) may still call code that uses T. It then gets
// nullptr instead of the destroyed instance, and does without it. Each T
// has one instance per thread.
namespace vantiro::base {

template <class T>
T* exit_safe_thread_local() noexcept(noexcept(T())) {
    struct Holder {
        bool* gone;
        T value{};
        ~Holder() { *gone = true; }
    };
    // Trivially destructible, so readable to the thread's very end.
    static thread_local bool gone = false;
    if (gone) return nullptr;
    static thread_local Holder holder{&gone};
    return &holder.value;
}

}  // namespace vantiro::base
