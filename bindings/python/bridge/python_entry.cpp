#include "python/bridge/python_entry.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "python/bridge/gil_bridge.hpp"

namespace vantiro::py {
namespace {

thread_local std::int64_t t_entry_depth = 0;

struct DeferredReleaseList {
    std::mutex mutex;
    std::vector<PyObject*> pending;
};

// Created on the first deferral and never destroyed: worker threads may defer
// a release while the process exits, after static destructors have run.
std::atomic<DeferredReleaseList*> g_deferred{nullptr};

DeferredReleaseList& deferred_list() {
    DeferredReleaseList* list = g_deferred.load(std::memory_order_acquire);
    if (list != nullptr) return *list;
    auto* fresh = new DeferredReleaseList;
    if (g_deferred.compare_exchange_strong(list, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
    return *list;
}

std::atomic<std::uint64_t> g_next_thread_id{1};
thread_local std::uint64_t t_thread_id = 0;

}  // namespace

std::int64_t& entry_depth() noexcept { return t_entry_depth; }

void enter_from_python() noexcept {
    ++t_entry_depth;
    if (g_deferred.load(std::memory_order_acquire) != nullptr) drain_deferred_releases();
}

void leave_to_python() noexcept { --t_entry_depth; }

void release_python_reference(PyObject* object) noexcept {
    if (object == nullptr) return;
    if (t_entry_depth > 0) {
        park_if_refused();
        refusable([object] { Py_DECREF(object); });
        return;
    }
    DeferredReleaseList& list = deferred_list();
    std::lock_guard lock(list.mutex);
    list.pending.push_back(object);
}

void drain_deferred_releases() noexcept {
    DeferredReleaseList* list = g_deferred.load(std::memory_order_acquire);
    if (list == nullptr) return;
    std::vector<PyObject*> taken;
    {
        std::lock_guard lock(list->mutex);
        if (list->pending.empty()) return;
        taken.swap(list->pending);
    }
    // A release may run arbitrary code (a __del__) that defers or drains
    // again; the list was swapped out, so that is safe.
    for (PyObject* object : taken) refusable([object] { Py_DECREF(object); });
}

bool deferred_release_list_exists() noexcept {
    return g_deferred.load(std::memory_order_acquire) != nullptr;
}

std::size_t deferred_release_count() noexcept {
    DeferredReleaseList* list = g_deferred.load(std::memory_order_acquire);
    if (list == nullptr) return 0;
    std::lock_guard lock(list->mutex);
    return list->pending.size();
}

std::uint64_t current_thread_id() noexcept {
    if (t_thread_id == 0) t_thread_id = g_next_thread_id.fetch_add(1, std::memory_order_relaxed);
    return t_thread_id;
}

}  // namespace vantiro::py
