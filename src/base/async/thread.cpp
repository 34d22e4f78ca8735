#include "base/async/thread.hpp"

#include <pthread.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/text/number_text.hpp"

namespace vantiro::async {

static_assert(sizeof(pthread_t) <= sizeof(unsigned long), "pthread_t must fit the stored handle");

namespace {

thread_local const std::string* t_thread_name = nullptr;

// Some of our threads are never joined (the shared runtimes live to the
// process's end on purpose), so OpenSSL must not tear its state down in an
// exit handler while they may still be inside a TLS handshake or a hash.
// Only the first initialisation of the process decides, hence a static
// initialiser.
[[maybe_unused]] const bool openssl_kept_to_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

struct StartBlock {
    std::string name;
    std::function<void()> body;
};

extern "C" void* thread_entry(void* arg) {
    std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(arg));
    if (!block->name.empty()) {
        // The kernel keeps at most 15 bytes of a thread's name.
        const std::string os_name = block->name.substr(0, 15);
        pthread_setname_np(pthread_self(), os_name.c_str());
    }
    t_thread_name = &block->name;
    block->body();
    t_thread_name = nullptr;
    return nullptr;
}

}  // namespace

std::optional<std::size_t> parse_min_stack(std::string_view text) {
    const auto value = base::parse_strict_u64(text);
    if (!value || *value > std::numeric_limits<std::size_t>::max()) return std::nullopt;
    return static_cast<std::size_t>(*value);
}

std::size_t thread_stack_size() {
    static const std::size_t size = [] {
        const char* env = std::getenv("VANTIRO_MIN_STACK");
        if (env == nullptr) return default_thread_stack_size;
        return parse_min_stack(env).value_or(default_thread_stack_size);
    }();
    return size;
}

std::string_view current_thread_name() noexcept {
    return t_thread_name != nullptr ? std::string_view(*t_thread_name) : std::string_view();
}

Thread::Thread(Thread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (joinable_) detach();
        handle_ = std::exchange(other.handle_, 0);
        joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
}

Thread::~Thread() {
    if (joinable_) detach();
}

base::Result<Thread, std::string> Thread::start(std::string name, std::function<void()> body) {
    auto block = std::make_unique<StartBlock>(StartBlock{std::move(name), std::move(body)});
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return base::unexpected(std::string(std::strerror(rc)));
    const std::size_t stack = thread_stack_size();
    if (stack != 0) {
        // The platform refuses stacks below its minimum; round such requests up.
        const auto minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
        pthread_attr_setstacksize(&attr, stack < minimum ? minimum : stack);
    }
    // The kernel keeps at most 15 bytes of a thread's name.
    const std::string os_name = block->name.substr(0, 15);
    pthread_t handle{};
    const int rc = pthread_create(&handle, &attr, thread_entry, block.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        return base::unexpected(fmt::format("{} (os error {})", std::strerror(rc), rc));
    }
    block.release();  // owned by the new thread now
    // Named here as well, so the name is in place when start returns (the
    // new thread may not have run yet); the thread is joinable, so its
    // handle stays valid even if it has already finished.
    if (!os_name.empty()) pthread_setname_np(handle, os_name.c_str());
    Thread t;
    t.handle_ = static_cast<unsigned long>(handle);
    t.joinable_ = true;
    return t;
}

void Thread::join() {
    if (!joinable_) return;
    pthread_join(static_cast<pthread_t>(handle_), nullptr);
    joinable_ = false;
}

void Thread::detach() {
    if (!joinable_) return;
    pthread_detach(static_cast<pthread_t>(handle_));
    joinable_ = false;
}

bool Thread::is_current() const noexcept {
    return joinable_ && pthread_equal(static_cast<pthread_t>(handle_), pthread_self()) != 0;
}

}  // namespace vantiro::async
