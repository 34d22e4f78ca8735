#pragma once
// Hooks through which the Python layer keeps the interpreter lock out of
// blocking waits.
//
// The async layer never includes Python headers. The binding layer installs
// these once at module start-up; until then (and in pure engine code) every
// wait simply blocks. With the hooks installed:
// - a blocking wait (block_on, a runtime shutdown in place) on a thread that
//   holds the lock runs through `without_lock`, which releases the lock for
//   exactly the length of the wait and re-takes it afterwards;
// - a runtime disposed of by a thread that holds the lock, when no
//   `without_lock` is installed, is shut down on the runtime-drop thread
//   instead of in place.
namespace vantiro::async {

struct InterpreterHooks {
    // Whether the calling thread holds the interpreter lock.
    bool (*holds_lock)() = nullptr;
    // Runs `work(arg)` with the interpreter lock released; called only on a
    // thread for which `holds_lock()` returned true.
    void (*without_lock)(void (*work)(void*), void* arg) = nullptr;
};

// Installs (or, with a default-constructed value, removes) the hooks.
// Thread-safe; meant to be called once at module initialisation.
void set_interpreter_hooks(const InterpreterHooks& hooks) noexcept;

}  // namespace vantiro::async
