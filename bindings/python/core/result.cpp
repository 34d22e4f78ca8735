#include "python/core/result.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/error_chain.hpp"
#include "python/convert/value.hpp"
#include "python/plumbing/errors.hpp"
#include "python/plumbing/exceptions.hpp"
#include "python/plumbing/py_ref.hpp"

namespace vantiro::py {
namespace {

PyObject* text(std::string_view s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Milliseconds with sub-millisecond precision: (seconds + nanos / 1e9) * 1000.
double milliseconds(std::chrono::nanoseconds duration) {
    const auto count = duration.count();
    const auto seconds = count / 1'000'000'000;
    const auto nanos = count % 1'000'000'000;
    return (static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9) * 1000.0;
}

// The fixed keys of a run's result, interned once and kept for the life of
// the process (made with the interpreter lock held): a result then makes and
// hashes none of them.
enum class ResultKey { Results, RunId, Metadata, TotalDuration, NodesExecuted, LevelsExecuted, NodeDurations, Count };

PyObject* result_key(ResultKey key) {
    static constexpr const char* kTexts[] = {"results",        "run_id",          "metadata",         "total_duration_ms",
                                             "nodes_executed", "levels_executed", "node_durations_ms"};
    static PyObject* slots[static_cast<int>(ResultKey::Count)] = {};
    PyObject*& slot = slots[static_cast<int>(key)];
    if (slot == nullptr) slot = PyUnicode_InternFromString(kTexts[static_cast<int>(key)]);
    return slot;
}

// Sets `dict[key] = value`, taking over `value`; false with the error set.
bool set_item(PyObject* dict, ResultKey key, PyObject* value) {
    PyRef owned = PyRef::steal(value);
    PyObject* name = result_key(key);
    return owned && name != nullptr && PyDict_SetItem(dict, name, owned.get()) == 0;
}

// The texts of the causes of a node error: its own text, then the chain of
// underlying errors it kept, redacted for display.
void append_node_error_chain(std::string& out, const core::NodeError& error) {
    out += " -> ";
    out += core::redact_chain_link_text(error.to_string());
    out += core::render_error_source_chain(error.source());
}

std::string failure_text(const core::RuntimeFailure& failure) {
    std::string out = fmt::format("workflow execution failed: {}", failure.to_string());
    if (const core::NodeError* node_error = failure.node_error()) {
        append_node_error_chain(out, *node_error);
    } else if (const core::WorkflowBuildError* build_error = failure.build_error()) {
        out += " -> ";
        out += core::redact_chain_link_text(build_error->to_string());
        if (const core::NodeError* creation_error = build_error->node_error()) {
            append_node_error_chain(out, *creation_error);
        }
    }
    return out;
}

}  // namespace

std::shared_ptr<const NodeIdStrs> NodeIdStrs::of(const core::Workflow& workflow) {
    auto made = std::make_shared<NodeIdStrs>();
    made->ids_.reserve(workflow.node_count());
    for (core::NodeIndex n : workflow.nodes_by_id()) {
        const std::string& id = workflow.node(n).node_id;
        PyObject* str = text(id);
        if (str == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
        made->ids_.emplace_back(id, PyObjectHandle::steal(str));
    }
    return made;
}

PyObject* NodeIdStrs::str(std::string_view id, std::size_t& cursor) const {
    // A run's results mostly hold every node: the id is then the next one.
    for (; cursor < ids_.size(); ++cursor) {
        const std::string& text = ids_[cursor].first;
        if (text == id) return Py_NewRef(ids_[cursor].second.get());
        if (id < text) break;
    }
    return nullptr;
}

PyObject* execution_result_to_dict(const core::ExecutionResult& result, const NodeIdStrs* node_ids) {
    const core::ExecutionMetadata& meta = result.metadata;
    PyRef dict = PyRef::steal(PyDict_New());
    // The big maps are made at their final size: filling them then rehashes nothing.
    PyRef results = PyRef::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(result.results.size())));
    PyRef durations = PyRef::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(meta.node_durations.size())));
    if (!dict || !results || !durations) return nullptr;
    // Results and durations are both in node id order: one walk over the two
    // fills both dicts, and a node in both gets one id str for the two. The
    // nodes' output names mostly recur from node to node: their strs are
    // made once.
    KeyTexts output_names;
    std::size_t cursor = 0;
    auto output = result.results.begin();
    const auto outputs_end = result.results.end();
    auto timed = meta.node_durations.begin();
    const auto timed_end = meta.node_durations.end();
    while (output != outputs_end || timed != timed_end) {
        const bool has_outputs = output != outputs_end && (timed == timed_end || output->first <= timed->first);
        const bool has_duration = timed != timed_end && (output == outputs_end || timed->first <= output->first);
        const std::string& node_id = has_outputs ? output->first : timed->first;
        PyRef name = PyRef::steal(node_ids != nullptr ? node_ids->str(node_id, cursor) : nullptr);
        if (!name) name = PyRef::steal(text(node_id));
        if (!name) return nullptr;
        if (has_outputs) {
            for (const auto& entry : output->second) {
                if (output_names.text(entry.first.view()) == nullptr) (void)output_names.remember(entry.first);
            }
            PyRef outputs_dict = PyRef::steal(value_map_to_py_dict(output->second, output_names));
            if (!outputs_dict || PyDict_SetItem(results.get(), name.get(), outputs_dict.get()) != 0) return nullptr;
            ++output;
        }
        if (has_duration) {
            PyRef ms = PyRef::steal(PyFloat_FromDouble(milliseconds(timed->second)));
            if (!ms || PyDict_SetItem(durations.get(), name.get(), ms.get()) != 0) return nullptr;
            ++timed;
        }
    }
    if (!set_item(dict.get(), ResultKey::Results, Py_NewRef(results.get()))) return nullptr;
    if (!set_item(dict.get(), ResultKey::RunId, text(result.run_id))) return nullptr;

    PyRef metadata = PyRef::steal(PyDict_New());
    if (!metadata) return nullptr;
    if (!set_item(metadata.get(), ResultKey::TotalDuration, PyFloat_FromDouble(milliseconds(meta.total_duration))) ||
        !set_item(metadata.get(), ResultKey::NodesExecuted, PyLong_FromUnsignedLongLong(meta.nodes_executed)) ||
        !set_item(metadata.get(), ResultKey::LevelsExecuted, PyLong_FromUnsignedLongLong(meta.levels_executed)) ||
        !set_item(metadata.get(), ResultKey::NodeDurations, Py_NewRef(durations.get())) ||
        !set_item(dict.get(), ResultKey::Metadata, Py_NewRef(metadata.get()))) {
        return nullptr;
    }
    return dict.release();
}

PyObject* raise_runtime_failure(const core::RuntimeFailure& failure, bool soft_time_limit_mapping) {
    if (soft_time_limit_mapping) {
        const auto* node_failed = failure.get_if<core::RuntimeFailure::NodeFailed>();
        if (node_failed != nullptr && node_failed->source->kind() == core::NodeError::Kind::SoftTimeLimitExceeded) {
            PyObject* type = soft_time_limit_exceeded().type_object();
            if (type == nullptr) return nullptr;
            return raise_error(type,
                               fmt::format("workflow soft time-limit exceeded in node '{}'", node_failed->node_id));
        }
    }
    return raise_error(PyExc_RuntimeError, failure_text(failure));
}

}  // namespace vantiro::py
