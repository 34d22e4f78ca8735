// LeakDetector, LeakRecord and CheckoutGuard: connection checkouts the
// caller reports, with where and when they happened, and those held at
// least a threshold. They never touch a pool.
#include <Python.h>

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "python/core/arguments.hpp"
#include "python/plumbing/class_def.hpp"
#include "python/plumbing/py_ref.hpp"
#include "python/plumbing/registration.hpp"
#include "python/tarnwell/support.hpp"
#include "python/tarnwell/tarnwell_areas.hpp"
#include "tarnwell/leak_detector.hpp"

namespace vantiro::py::tarnwell_py {
namespace {

// --- LeakRecord -------------------------------------------------------------------------------

struct LeakRecordValue {
    std::uint64_t id = 0;
    std::string location;
    double age_secs = 0;
};
// The slot table gives this class no constructor, so records come into being in
// detector_check_leaks, which wraps a filled LeakRecordValue. Each one is a copy of what the
// detector held at that moment and does not follow a later checkin.
struct LeakRecordClass : ClassDef<LeakRecordClass, LeakRecordValue> {
    static const ClassSpec spec;
};
PyObject* record_id(const LeakRecordValue& v) { return PyLong_FromUnsignedLongLong(v.id); }
PyObject* record_location(const LeakRecordValue& v) { return text_to_py(v.location); }
PyObject* record_age(const LeakRecordValue& v) { return PyFloat_FromDouble(v.age_secs); }
PyObject* record_repr(const LeakRecordValue& v) {
    // The age is rounded to three decimals for display, so 1.23456 prints as 1.235, while the
    // age_secs getter hands out the full double.
    return text_to_py(fmt::format("LeakRecord(id={}, location=\"{}\", age_secs={:.3f})", v.id, v.location, v.age_secs));
}
const ClassItem record_items[] = {
    LeakRecordClass::getter<&record_id>("id", nullptr),
    LeakRecordClass::getter<&record_location>("location", nullptr),
    LeakRecordClass::getter<&record_age>("age_secs", nullptr),
};
const PyType_Slot record_slots[] = {
    LeakRecordClass::unary_slot<Py_tp_repr, &record_repr>(),
};

// --- LeakDetector -----------------------------------------------------------------------------

struct DetectorValue {
    // Shared with the guards made from it.
    std::shared_ptr<tarnwell::LeakDetector> detector;
};
// The class is declared immutable and its methods take a const DetectorValue, yet checkout and
// checkin change state. That works because the value holds just a pointer: the pointer stays fixed
// while the detector behind it changes.
struct LeakDetectorClass : ClassDef<LeakDetectorClass, DetectorValue> {
    static const ClassSpec spec;
};

constexpr auto detector_new_arguments = arguments("LeakDetector", "threshold_secs");
std::optional<DetectorValue> detector_new(const CallArgs& call) {
    PyObject* a[1] = {};
    if (!extract_arguments(detector_new_arguments, call, a)) return std::nullopt;
    const double secs = PyFloat_AsDouble(a[0]);
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a legal input. The
    // pending-exception test tells them apart, so a real -1.0 goes on to secs_to_duration.
    if (secs == -1.0 && PyErr_Occurred() != nullptr) return note_argument("threshold_secs"), std::nullopt;
    auto threshold = secs_to_duration(secs, "threshold_secs");
    if (!threshold) return std::nullopt;
    return DetectorValue{std::make_shared<tarnwell::LeakDetector>(*threshold)};
}

constexpr auto checkout_arguments = arguments("checkout", "location");
PyObject* detector_checkout(const DetectorValue& v, const CallArgs& call) {
    auto location = str_argument(checkout_arguments, call);
    if (!location) return nullptr;
    // The id is the caller's handle on this checkout: it has to be passed back to checkin, or the
    // entry keeps counting as open.
    return PyLong_FromUnsignedLongLong(v.detector->checkout(*location));
}

constexpr auto checkin_arguments = arguments("checkin", "id");
PyObject* detector_checkin(const DetectorValue& v, const CallArgs& call) {
    PyObject* a[1] = {};
    if (!extract_arguments(checkin_arguments, call, a)) return nullptr;
    auto id = u64_argument(a[0], "id");
    if (!id) return nullptr;
    v.detector->checkin(*id);
    Py_RETURN_NONE;
}

PyObject* detector_check_leaks(const DetectorValue& v) {
    // PyRef owns the list until release() below, so an early return from the loop frees it
    // together with the records appended so far.
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& leak : v.detector->check_leaks()) {
        // The held time is split into whole seconds and a rest, and the rest is divided by 1e9
        // because it counts nanoseconds. A checkout held for 2.5 seconds gives whole = 2 and a
        // rest of 500000000, so the age is 2 + 0.5 = 2.5.
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(leak.held);
        const double age = static_cast<double>(whole.count()) + static_cast<double>((leak.held - whole).count()) / 1e9;
        PyRef item = PyRef::steal(LeakRecordClass::wrap(LeakRecordValue{leak.checkout_id, leak.location, age}));
        // PyList_Append takes a reference of its own, so item can drop its one at the end of each
        // pass. If wrapping or appending fails, the whole call fails and no partial list is
        // returned.
        if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
    }
    return list.release();
}

PyObject* detector_active_count(const DetectorValue& v) { return PyLong_FromSize_t(v.detector->active_count()); }

const ClassItem detector_items[] = {
    LeakDetectorClass::method<&detector_checkout>(checkout_arguments, "Record a checkout at a location; its id."),
    LeakDetectorClass::method<&detector_checkin>(checkin_arguments, "Forget a checkout; unknown ids are ignored."),
    LeakDetectorClass::method<&detector_check_leaks>("check_leaks",
                                                     "The checkouts held at least the threshold, as LeakRecords."),
    LeakDetectorClass::method<&detector_active_count>("active_count", "The number of open checkouts."),
};
const PyType_Slot detector_slots[] = {
    LeakDetectorClass::constructor<&detector_new>(),
};

// --- CheckoutGuard ----------------------------------------------------------------------------

// One checkout, checked in by __exit__ or, failing that, when the guard goes.
struct CheckoutGuardValue {
    // Shared ownership keeps the detector alive for the final checkin even when the Python
    // LeakDetector object has already been freed.
    std::shared_ptr<tarnwell::LeakDetector> detector;
    std::uint64_t id = 0;
    bool checked_in = false;

    CheckoutGuardValue(std::shared_ptr<tarnwell::LeakDetector> d, std::uint64_t i) : detector(std::move(d)), id(i) {}
    // Moving hands the open checkout to the new value. The old one loses its pointer and is marked
    // as checked in, so its destructor does nothing; without that, returning a guard from
    // guard_new could close the checkout at once.
    CheckoutGuardValue(CheckoutGuardValue&& other) noexcept
        : detector(std::move(other.detector)), id(other.id), checked_in(other.checked_in) {
        other.checked_in = true;
    }
    // Assigning over a live guard would have to settle the checkout it already holds, so a value
    // can be moved into a new object but not assigned.
    CheckoutGuardValue& operator=(CheckoutGuardValue&&) = delete;
    ~CheckoutGuardValue() { check_in(); }
    // Both __exit__ and the destructor come through here. The flag is set before the detector is
    // called, so whichever comes second returns at the first line and the id is checked in once.
    void check_in() noexcept {
        if (checked_in || !detector) return;
        checked_in = true;
        detector->checkin(id);
    }
};
struct CheckoutGuardClass : ClassDef<CheckoutGuardClass, CheckoutGuardValue> {
    static const ClassSpec spec;
};

constexpr auto guard_new_arguments = arguments("CheckoutGuard", "detector", "location");
std::optional<CheckoutGuardValue> guard_new(const CallArgs& call) {
    PyObject* a[2] = {};
    if (!extract_arguments(guard_new_arguments, call, a)) return std::nullopt;
    std::shared_ptr<tarnwell::LeakDetector> detector;
    {
        // The borrow of the Python detector object lasts just long enough to copy its shared
        // pointer. From there on the guard works through its own pointer and needs no access to
        // that object.
        BorrowGuard borrow;
        const DetectorValue* d = LeakDetectorClass::shared_argument(a[0], borrow);
        if (d == nullptr) return note_argument("detector"), std::nullopt;
        detector = d->detector;
    }
    // The location is converted before checkout runs, so a bad argument fails without leaving an
    // open entry in the detector.
    auto location = str_argument(a[1], "location");
    if (!location) return std::nullopt;
    // Counted from construction; a guard that cannot be made checks in again.
    return CheckoutGuardValue(detector, detector->checkout(*location));
}

// Entering counts nothing, since the checkout was recorded at construction. The guard itself is
// returned with a new reference, so the name after "as" is bound to the guard.
PyObject* guard_enter(Receiver<CheckoutGuardClass>& self) { return Py_NewRef(self.object()); }

// All three parameters default to None, so __exit__ can also be called by hand without arguments.
constexpr auto guard_exit_arguments = arguments("__exit__", Parameter{"_exc_type", "None"}, Parameter{"_exc_val", "None"},
                                                Parameter{"_exc_tb", "None"});
PyObject* guard_exit(Receiver<CheckoutGuardClass>& self, const CallArgs& call) {
    PyObject* args[3] = {};
    if (!extract_arguments(guard_exit_arguments, call, args)) return nullptr;
    // Checking in changes the guard's flag, hence the exclusive access. When it is not granted,
    // the call fails and the checkout stays open until a later exit or the destructor.
    CheckoutGuardValue* v = self.exclusive();
    if (v == nullptr) return nullptr;
    v->check_in();
    // False tells the with statement not to swallow an exception, so an error raised in the block
    // goes on to the caller after the checkin.
    Py_RETURN_FALSE;
}

const ClassItem guard_items[] = {
    CheckoutGuardClass::method<&guard_enter>("__enter__", ""),
    CheckoutGuardClass::method<&guard_exit>(guard_exit_arguments, ""),
};
const PyType_Slot guard_slots[] = {
    CheckoutGuardClass::constructor<&guard_new>(),
};

}  // namespace

const ClassSpec LeakRecordClass::spec = LeakRecordClass::make_spec({
    .name = "LeakRecord",
    .doc = "A connection checkout held at least the leak threshold.",
    .immutable = true,
    .items = {record_items, record_slots},
});
const ClassSpec LeakDetectorClass::spec = LeakDetectorClass::make_spec({
    .name = "LeakDetector",
    .doc = "Tracks connection checkouts and reports those held too long.",
    .constructor_arguments = detector_new_arguments,
    .immutable = true,
    .items = {detector_items, detector_slots},
});
// Unlike the two classes above, this one is not marked immutable, because guard_exit writes the
// checked_in flag inside the value.
const ClassSpec CheckoutGuardClass::spec = CheckoutGuardClass::make_spec({
    .name = "CheckoutGuard",
    .doc = "One checkout of a LeakDetector, checked in on leaving a with block or on release.",
    .constructor_arguments = guard_new_arguments,
    .items = {guard_items, guard_slots},
});

namespace {
const NamedClass kPoolDiagnosticsClasses[] = {
    {"LeakDetector", &add_class<LeakDetectorClass>},
    {"LeakRecord", &add_class<LeakRecordClass>},
    {"CheckoutGuard", &add_class<CheckoutGuardClass>},
};
}  // namespace
std::span<const NamedClass> pool_diagnostics_classes() { return kPoolDiagnosticsClasses; }

}  // namespace vantiro::py::tarnwell_py
