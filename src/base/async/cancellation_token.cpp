#include "base/async/cancellation_token.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <new>
#include <mutex>
#include <thread>
#include <utility>

namespace vantiro::async {

namespace {

// One callback registered with a token's state: an entry of the state's
// intrusive list, so that registering allocates nothing beyond its owner.
struct Hook {
    Hook* prev = nullptr;
    Hook* next = nullptr;
    bool linked = false;
    void (*fire)(void* owner) = nullptr;
    void* owner = nullptr;
    // Set by a deregistration from inside this hook's own callback: the
    // canceller then leaves the (destroyed) hook alone.
    bool* deregistered = nullptr;
};

// Token states come and go with every node a run executes: a few freed
// blocks are kept per thread for the next ones instead of going back to the
// general allocator. (A block freed on another thread joins that thread's.)
class BlockCache {
public:
    BlockCache() = default;
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;
    ~BlockCache() {
        for (std::size_t i = 0; i < count_; ++i) ::operator delete(blocks_[i].pointer, blocks_[i].size);
        count_ = 0;
        t_gone = true;
    }
    // Once a thread's cache is gone (thread-exit destructors of other objects
    // may still free states), blocks go straight to the general allocator.
    static inline thread_local bool t_gone = false;
    void* take(std::size_t size) {
        for (std::size_t i = count_; i > 0; --i) {
            if (blocks_[i - 1].size == size) {
                void* pointer = blocks_[i - 1].pointer;
                blocks_[i - 1] = blocks_[--count_];
                return pointer;
            }
        }
        return ::operator new(size);
    }
    void give(void* pointer, std::size_t size) noexcept {
        if (count_ < kBlocks) {
            blocks_[count_++] = Block{pointer, size};
            return;
        }
        ::operator delete(pointer, size);
    }

private:
    static constexpr std::size_t kBlocks = 8;
    struct Block {
        void* pointer;
        std::size_t size;
    };
    Block blocks_[kBlocks];
    std::size_t count_ = 0;
};

thread_local BlockCache t_state_blocks;

template <class T>
struct StateAllocator {
    using value_type = T;
    StateAllocator() = default;
    template <class U>
    StateAllocator(const StateAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (BlockCache::t_gone) return static_cast<T*>(::operator new(n * sizeof(T)));
        return static_cast<T*>(t_state_blocks.take(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (BlockCache::t_gone) return ::operator delete(p, n * sizeof(T));
        t_state_blocks.give(p, n * sizeof(T));
    }
    template <class U>
    friend bool operator==(const StateAllocator&, const StateAllocator<U>&) noexcept {
        return true;
    }
};

}  // namespace

// A token's state: the flag, the callbacks to run when it is set, and the
// link that sets it when the parent's is. One allocation per token.
//
// A child reads its ancestors' flags, so it only needs its link in the
// parent's list once something must run when it fires (a callback of its
// own or of a linked descendant): the link is made then, in place. A child
// nobody registers with (most of them) never touches its parent's lock.
struct CancellationToken::State : std::enable_shared_from_this<State> {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::condition_variable fired;  // a running callback has returned
    Hook* head = nullptr;
    Hook* running = nullptr;  // the callback the canceller runs now
    std::thread::id canceller;
    std::shared_ptr<State> parent;  // set once, before the state is shared
    Hook link;                      // in the parent's list once linked, until the parent fires
    bool link_made = false;         // under `mutex`

    State() {}  // members initialised as declared, nothing zero-filled first
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (link_made) parent->remove(link);
    }

    bool is_cancelled() const noexcept {
        for (const State* s = this; s != nullptr; s = s->parent.get()) {
            if (s->cancelled.load(std::memory_order_acquire)) return true;
        }
        return false;
    }

    // Makes sure that this state fires when its parent does: links it (and
    // its ancestors) in, or fires it now when the parent already has.
    void link_to_parent() {
        if (!parent) return;
        {
            std::lock_guard lock(mutex);
            if (link_made) return;
            link_made = true;
        }
        parent->link_to_parent();
        if (!parent->add(link)) cancel();
    }

    // Runs `hook` at once (and returns false) when already cancelled.
    bool add(Hook& hook) {
        std::lock_guard lock(mutex);
        if (cancelled.load(std::memory_order_relaxed)) return false;
        hook.prev = nullptr;
        hook.next = head;
        if (head != nullptr) head->prev = &hook;
        head = &hook;
        hook.linked = true;
        return true;
    }

    // After this returns, `hook` is not in the list and its callback is not
    // running on another thread.
    void remove(Hook& hook) {
        std::unique_lock lock(mutex);
        if (hook.linked) {
            if (hook.prev != nullptr) hook.prev->next = hook.next;
            if (hook.next != nullptr) hook.next->prev = hook.prev;
            if (head == &hook) head = hook.next;
            hook.linked = false;
            return;
        }
        if (running != &hook) return;
        if (canceller == std::this_thread::get_id()) {
            // From inside its own callback: the canceller must not touch it again.
            if (hook.deregistered != nullptr) *hook.deregistered = true;
            return;
        }
        fired.wait(lock, [&] { return running != &hook; });
    }

    void cancel() {
        // A callback may drop the last handle to this state; it lives on
        // until the loop below is done. (Null only when the state is being
        // destroyed on another thread, which then waits for this call.)
        const auto keep = weak_from_this().lock();
        std::unique_lock lock(mutex);
        if (cancelled.load(std::memory_order_relaxed)) return;
        cancelled.store(true, std::memory_order_release);
        canceller = std::this_thread::get_id();
        while (head != nullptr) {
            Hook& hook = *head;
            head = hook.next;
            if (head != nullptr) head->prev = nullptr;
            hook.linked = false;
            running = &hook;
            bool deregistered = false;
            hook.deregistered = &deregistered;
            lock.unlock();
            hook.fire(hook.owner);
            lock.lock();
            if (!deregistered) hook.deregistered = nullptr;
            running = nullptr;
            fired.notify_all();
        }
    }
};

struct CancellationToken::Registration::Callback {
    Hook hook;
    // The token's state outlives the callback registered with it.
    std::shared_ptr<State> state;
    std::function<void()> fn;

    Callback(std::shared_ptr<State> s, std::function<void()> f) : state(std::move(s)), fn(std::move(f)) {
        hook.fire = [](void* owner) { static_cast<Callback*>(owner)->fn(); };
        hook.owner = this;
    }
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;
    ~Callback() { state->remove(hook); }
};

CancellationToken::Registration::Registration() noexcept = default;
CancellationToken::Registration::Registration(Registration&&) noexcept = default;
CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&&) noexcept = default;
CancellationToken::Registration::~Registration() = default;

void CancellationToken::Registration::reset() { callback_.reset(); }

CancellationToken::CancellationToken() : state_(std::allocate_shared<State>(StateAllocator<State>())) {}

CancellationToken CancellationToken::child() const {
    CancellationToken c;
    State& child = *c.state_;
    child.link.fire = [](void* owner) { static_cast<State*>(owner)->cancel(); };
    child.link.owner = &child;
    child.parent = state_;
    return c;
}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const noexcept { return state_->is_cancelled(); }

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> fn) const {
    Registration r;
    state_->link_to_parent();
    auto callback = std::make_unique<Registration::Callback>(state_, std::move(fn));
    if (state_->add(callback->hook)) {
        r.callback_ = std::move(callback);
    } else {
        callback->fn();  // already cancelled: at once, on this thread
        r.callback_ = std::move(callback);
    }
    return r;
}

}  // namespace vantiro::async
