/*
 * Turns engine texts into Python str objects and lists, quotes texts for reprs, and fetches a
 * shared runtime, raising RuntimeError when there is none.
 */
#include "python/infra/support.hpp"

#include "base/debug/debug_text.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/py_ref.hpp"

namespace vantiro::py {

PyObject* py_text(std::string_view text) {
    // With "replace", invalid bytes become U+FFFD instead of raising UnicodeDecodeError; passing
    // the length keeps embedded NUL characters.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* py_optional_text(const std::optional<std::string>& text) {
    return text ? py_text(*text) : Py_NewRef(Py_None);
}

PyObject* py_text_list(const std::vector<std::string>& texts) {
    return py_list_of(texts, [](const std::string& text) { return py_text(text); });
}

std::string quoted(std::string_view text) {
    std::string out;
    debug::write_text(out, text);
    return out;
}

std::shared_ptr<async::Runtime> shared_runtime_or_raise(async::SharedRuntime which) {
    auto runtime = async::shared_runtime(which);
    if (!runtime) return raise_error(PyExc_RuntimeError, runtime.error().message), nullptr;
    return std::move(*runtime);
}

}  // namespace vantiro::py
