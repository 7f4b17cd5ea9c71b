// set_flush_interval and set_crash_flush, and the end of the flushing thread before the
// interpreter finalizes. Python-facing routines need the interpreter lock; they let go of
// it while waiting for the flushing thread.
#include <chrono>
#include <cmath>

#include "frame/args.hpp"
#include "frame/error.hpp"
#include "frame/released_lock.hpp"
#include "lumbrell.hpp"

namespace zorva::lumbrell {

namespace {

using frame::Ref;
using ::lumbrell::FlushPolicy;

// Nanoseconds of a non-negative number of seconds; a positive value never becomes zero.
std::chrono::nanoseconds interval_of(PyObject* seconds) {
    const double value = PyFloat_AsDouble(seconds);
    if (value == -1.0 && PyErr_Occurred()) throw frame::PythonError{};
    if (std::isnan(value) || value < 0) {
        frame::raise(PyExc_ValueError, "the flush interval must be a number of seconds, 0 or more");
    }
    const double nanoseconds = std::ceil(value * 1e9);
    if (nanoseconds >= 9e18) frame::raise(PyExc_OverflowError, "the flush interval is too large");
    return std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));
}

PyObject* set_flush_interval(PyObject*, PyObject* seconds) {
    return frame::guard<PyObject*>(nullptr, [&] {
        const auto interval = interval_of(seconds);
        // Waits for the thread when it stops, and for a flush in progress.
        {
            frame::ReleasedLock unlocked;
            FlushPolicy::set_interval(interval);
        }
        Py_RETURN_NONE;
    });
}

PyObject* set_crash_flush(PyObject*, PyObject* enabled) {
    return frame::guard<PyObject*>(nullptr, [&] {
        FlushPolicy::set_crash_flush(frame::to_bool(enabled));
        Py_RETURN_NONE;
    });
}

PyObject* stop_flushing_thread(PyObject*, PyObject*) {
    {
        frame::ReleasedLock unlocked;
        FlushPolicy::stop();
    }
    Py_RETURN_NONE;
}

PyMethodDef functions[] = {
    {"set_flush_interval", set_flush_interval, METH_O,
     "set_flush_interval(seconds) -> None\n\nHow often the file sinks of every live logger are written out "
     "(default 1 second); 0 writes them only when their buffers fill, at exit and before fork."},
    {"set_crash_flush", set_crash_flush, METH_O,
     "set_crash_flush(enabled) -> None\n\nWhether file sinks are written out when the process dies of "
     "SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT (default True). False before the first file logger is "
     "built leaves those signals' handlers untouched."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* pause_flushing_thread(PyObject*, PyObject*) {
    {
        frame::ReleasedLock unlocked;
        FlushPolicy::pause();
    }
    Py_RETURN_NONE;
}

PyObject* resume_flushing_thread(PyObject*, PyObject*) {
    FlushPolicy::resume();
    Py_RETURN_NONE;
}

PyMethodDef stop_def = {"stop_flushing_thread", stop_flushing_thread, METH_NOARGS, nullptr};
PyMethodDef pause_def = {"pause_flushing_thread", pause_flushing_thread, METH_NOARGS, nullptr};
PyMethodDef resume_def = {"resume_flushing_thread", resume_flushing_thread, METH_NOARGS, nullptr};

}  // namespace

void create_flush_functions(PyObject* module) {
    frame::check(PyModule_AddFunctions(module, functions));
    // Python's exit handlers run before the interpreter finalizes; the thread never needs
    // the interpreter, but is gone before anything it could meet is torn down.
    Ref name = frame::check_ref(PyModule_GetNameObject(module));
    Ref stop = frame::check_ref(PyCFunction_NewEx(&stop_def, nullptr, name.get()));
    Ref atexit = frame::check_ref(PyImport_ImportModule("atexit"));
    Ref done = frame::check_ref(PyObject_CallMethod(atexit.get(), "register", "O", stop.get()));
    // os.fork() warns about a process with threads, counting every thread the kernel
    // knows: the flushing thread is gone while Python forks, and the parent starts it again
    // (the child starts its own from the core's own fork handler).
    Ref pause = frame::check_ref(PyCFunction_NewEx(&pause_def, nullptr, name.get()));
    Ref resume = frame::check_ref(PyCFunction_NewEx(&resume_def, nullptr, name.get()));
    Ref os = frame::check_ref(PyImport_ImportModule("os"));
    Ref register_at_fork = frame::check_ref(PyObject_GetAttrString(os.get(), "register_at_fork"));
    Ref no_args = frame::check_ref(PyTuple_New(0));
    Ref hooks = frame::check_ref(Py_BuildValue("{sOsO}", "before", pause.get(), "after_in_parent", resume.get()));
    Ref registered = frame::check_ref(PyObject_Call(register_at_fork.get(), no_args.get(), hooks.get()));
}

}  // namespace zorva::lumbrell
