// AsyncQueue's Python slots, start_dispatcher and pickling. Everything here needs the
// interpreter lock, on the thread of the queue's loop.
#include "quillane/asyncio/async_queue.hpp"

#include <algorithm>

#include "frame/args.hpp"
#include "frame/error.hpp"
#include "frame/fastcall.hpp"
#include "frame/pickling.hpp"
#include "frame/types.hpp"
#include "quillane/asyncio/async_support.hpp"
#include "quillane/bridge_args.hpp"
#include "quillane/quillane.hpp"

namespace zorva::quillane {

namespace {

using frame::check_ref;
using frame::Ref;

// The number of pickled fields. async_queue_reduce packs exactly this many values and set_fields
// unpacks them in the same order: callback, lock, loop, notify_cond, queue, running, task.
constexpr Py_ssize_t kStateFields = 7;
// The default slot size in bytes for AsyncQueue alone; the other bridge classes default to
// kDefaultSlotSize.
constexpr std::size_t kQueueSlotSize = 1024;
// One name serves three uses: the module attribute the unpickler is published under, the attribute
// async_queue_reduce looks up, and the function name in its argument-count error.
constexpr const char kUnpickler[] = "__pyx_unpickle_AsyncQueue";

// The cast holds because every caller receives an AsyncQueue instance, or an instance of a
// subclass, as self.
AsyncQueueObject* as_async_queue(PyObject* obj) { return reinterpret_cast<AsyncQueueObject*>(obj); }

// ---- start_dispatcher ----
void start_dispatcher_body(AsyncQueueObject* self, PyObject* callback) {
    auto* obj = reinterpret_cast<PyObject*>(self);
    frame::replace_field(self->_callback, callback);
    Ref dispatch = check_ref(PyObject_GetAttr(obj, state.names.dispatch));
    Ref coroutine = check_ref(PyObject_CallNoArgs(dispatch.get()));
    Ref task = call_method(self->_loop, state.names.create_task, {coroutine.get()});
    frame::replace_field(self->_task, task.get());
}

// The Python-visible start_dispatcher binds exactly one argument, given by position or as
// callback=, and runs the built-in body without looking for an override.
PyObject* py_start_dispatcher(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return frame::guard<PyObject*>(nullptr, [&] {
        static const char* const parameters[] = {"callback"};
        const frame::Signature sig{"start_dispatcher", parameters, 1};
        PyObject* callback = nullptr;
        frame::bind_arguments(sig, args, nargs, kwnames, &callback);
        start_dispatcher_body(as_async_queue(obj), callback);
        Py_RETURN_NONE;
    });
}

// Gives call_override the built-in method's C function, so it can tell an inherited
// start_dispatcher from one that a Python subclass defines.
PyCFunction py_start_dispatcher_function() {
    return frame::as_method(py_start_dispatcher);
}

// Entry 0: a Python subclass's start_dispatcher wins unless skip_dispatch.
PyObject* start_dispatcher_entry(AsyncQueueObject* self, PyObject* callback, int skip_dispatch) {
    return frame::guard<PyObject*>(nullptr, [&] {
        auto* obj = reinterpret_cast<PyObject*>(self);
        if (!skip_dispatch) {
            // An empty result falls through to the built-in body below; otherwise the override's
            // return value is handed back as it is.
            if (Ref result = frame::call_override(obj, state.async_queue, state.names.start_dispatcher,
                                                  py_start_dispatcher_function(), callback)) {
                return result.release();
            }
        }
        start_dispatcher_body(self, callback);
        Py_RETURN_NONE;
    });
}

// create_async_queue_type publishes this table on the type, so C callers reach
// start_dispatcher_entry through it.
const AsyncQueueVTable vtable = {start_dispatcher_entry};

// ---- type slots ----
// Each step stores its result before the next begins, so a failure to find a running
// loop leaves the queue, lock and condition in place.
int async_queue_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
    return frame::guard(-1, [&] {
        // Takes up to six optional arguments, by position or keyword. With none given, loop stays
        // None and the sizes and flags fall back below: AsyncQueue() yields slot_size 1024,
        // capacity 16384 and all three flags false.
        const BridgeArgs a = frame::parse_init_args(args, kwargs, "|OOOOOO:AsyncQueue",
                                                    {kLoop, kSlotSize, kCapacity, kOverwrite, kZerocopy,
                                                     kBlockOnFull});
        AsyncQueueObject* self = as_async_queue(obj);
        PyObject* loop = a.loop;
        // Converted in the queue's parameter order, which is also this constructor's.
        const QueueSettings settings{.slot_size = frame::size_or(a.slot_size, kQueueSlotSize),
                                     .capacity = frame::size_or(a.capacity, kDefaultCapacity),
                                     .overwrite = frame::flag_or(a.overwrite, false),
                                     .zerocopy = frame::flag_or(a.zerocopy, false),
                                     .block_on_full = frame::flag_or(a.block_on_full, false)};
        Ref queue = make_queue(QueueCall::five_positional, settings);
        frame::replace_field(self->_q, queue.get());
        Ref asyncio = asyncio_module();
        Ref lock = check_ref(PyObject_CallNoArgs(check_ref(PyObject_GetAttr(asyncio.get(), state.names.Lock)).get()));
        frame::replace_field(self->_lock, lock.get());
        Ref condition_type = asyncio_attr(state.names.Condition);
        // The condition is built on _lock, so the notify done by pushes and the wait done by pop
        // and __dispatch acquire the same lock object.
        Ref cond = check_ref(PyObject_CallOneArg(condition_type.get(), self->_lock));
        frame::replace_field(self->_notify_cond, cond.get());
        // An explicit loop is stored as given, with no check that it is running or that this is
        // its thread.
        if (loop != Py_None) {
            frame::replace_field(self->_loop, loop);
            return 0;
        }
        Ref get_running_loop = asyncio_attr(state.names.get_running_loop);
        // The result is stolen unchecked so that the RuntimeError asyncio raises when no loop is
        // running can be told apart from other failures.
        Ref running = Ref::steal(PyObject_CallNoArgs(get_running_loop.get()));
        if (!running) {
            // Any other exception from get_running_loop propagates unchanged.
            if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) throw frame::PythonError{};
            // Raised while asyncio's error is handled, which becomes its context.
            PyObject* context = PyErr_GetRaisedException();
            PyErr_SetString(PyExc_RuntimeError, "AsyncQueue must be created inside a running event loop.");
            PyObject* raised = PyErr_GetRaisedException();
            // PyException_SetContext takes over the reference to context, and
            // PyErr_SetRaisedException takes over raised, so neither needs a decref here.
            PyException_SetContext(raised, context);
            PyErr_SetRaisedException(raised);
            throw frame::PythonError{};
        }
        frame::replace_field(self->_loop, running.get());
        return 0;
    });
}

// ---- pickling: the seven fields in the saved order ----
void set_fields(PyObject* obj, PyObject* const* values) {
    AsyncQueueObject* self = as_async_queue(obj);
    PyObject* saved[kStateFields];
    std::copy_n(values, kStateFields, saved);
    const auto [callback, lock, loop, notify_cond, queue, running, task] = saved;
    // Every check and conversion runs before the first field is replaced, so a bad state raises
    // and leaves the object as it was. For example, a state whose queue is a str raises TypeError
    // and keeps the old queue.
    if (queue != Py_None && !PyObject_TypeCheck(queue, state.queue_type)) {
        frame::raise(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(queue)->tp_name,
                     state.queue_type->tp_name);
    }
    // to_int may raise. running is stored as a C int, and async_queue_reduce turns it back into a
    // Python int.
    const int running_value = frame::to_int(running);
    frame::replace_field(self->_callback, callback);
    frame::replace_field(self->_lock, lock);
    frame::replace_field(self->_loop, loop);
    frame::replace_field(self->_notify_cond, notify_cond);
    frame::replace_field(self->_q, queue);
    self->_running = running_value;
    frame::replace_field(self->_task, task);
}

PyObject* async_queue_reduce(PyObject* obj, PyObject*) {
    return frame::guard<PyObject*>(nullptr, [&] {
        AsyncQueueObject* self = as_async_queue(obj);
        // _running is a C int, so it is boxed for the tuple; the other six fields are packed as
        // they stand, None included.
        Ref running = check_ref(PyLong_FromLong(self->_running));
        Ref fields = check_ref(PyTuple_Pack(kStateFields, self->_callback, self->_lock, self->_loop,
                                            self->_notify_cond, self->_q, running.get(), self->_task));
        // The unpickler is looked up on the module at each reduce, so the pickle refers to the
        // module-level function that create_async_queue_type added.
        Ref unpickler = frame::attr(state.module, kUnpickler);
        return frame::reduce_plain(obj, unpickler.get(), std::move(fields));
    });
}

PyObject* async_queue_setstate(PyObject* obj, PyObject* saved) {
    return frame::guard<PyObject*>(nullptr, [&] {
        // saved must hold kStateFields values; set_fields does the per-field checks.
        frame::set_state_plain(obj, saved, kStateFields, set_fields);
        Py_RETURN_NONE;
    });
}

// __pyx_unpickle_AsyncQueue(cls, state): the instance without its constructor.
PyObject* unpickle(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return frame::guard<PyObject*>(nullptr, [&] {
        // Called as unpickler(cls, state). Keyword arguments cannot arrive, because the function
        // is registered with METH_FASTCALL alone. Two arguments pass; one or three raise TypeError
        // with the count given.
        if (nargs != 2) frame::raise(PyExc_TypeError, "%s() takes exactly 2 arguments (%zd given)", kUnpickler, nargs);
        return frame::unpickle_plain(state.async_queue, args[0], args[1], kStateFields, set_fields);
    });
}

PyMethodDef unpickle_def = {kUnpickler, frame::as_method(unpickle),
                            METH_FASTCALL, "Recreates a pickled AsyncQueue without running its constructor."};

// Each coroutine method returns a new coroutine. __dispatch is registered under its mangled name,
// _AsyncQueue__dispatch, which is the name start_dispatcher_body looks up.
PyMethodDef methods[] = {
    {"push_buf", frame::as_method(async_queue_push_buf), METH_FASTCALL | METH_KEYWORDS, "AsyncQueue.push_buf(self, msg)"},
    {"push_obj", frame::as_method(async_queue_push_obj), METH_FASTCALL | METH_KEYWORDS, "AsyncQueue.push_obj(self, msg)"},
    {"push_str", frame::as_method(async_queue_push_str), METH_FASTCALL | METH_KEYWORDS, "AsyncQueue.push_str(self, msg)"},
    {"pop", async_queue_pop, METH_NOARGS, "AsyncQueue.pop(self)"},
    {"start_dispatcher", frame::as_method(py_start_dispatcher), METH_FASTCALL | METH_KEYWORDS,
     "AsyncQueue.start_dispatcher(self, callback)"},
    {"_AsyncQueue__dispatch", async_queue_dispatch, METH_NOARGS, "AsyncQueue.__dispatch(self)"},
    {"shutdown", frame::as_method(async_queue_shutdown), METH_FASTCALL | METH_KEYWORDS, "AsyncQueue.shutdown(self, *excinfo)"},
    {"__reduce__", async_queue_reduce, METH_NOARGS, nullptr},
    {"__setstate__", async_queue_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

using OwnedFields = frame::OwnedFields<AsyncQueueObject,
                                        &AsyncQueueObject::_q,
                                        &AsyncQueueObject::_loop,
                                        &AsyncQueueObject::_callback,
                                        &AsyncQueueObject::_lock,
                                        &AsyncQueueObject::_notify_cond,
                                        &AsyncQueueObject::_task>;

// Destruction neither closes the queue nor cancels the task: a running task keeps its own
// reference.
auto slots = frame::slot_table(
    {
        {Py_tp_doc, const_cast<char*>("AsyncQueue(loop=None, size_t slot_size=1024, size_t capacity=16384, "
                                      "bool overwrite=False, bool zerocopy=False, bool block_on_full=False)")},
        {Py_tp_init, reinterpret_cast<void*>(async_queue_init)},
        {Py_tp_methods, methods},
    },
    OwnedFields::slots<&vtable>());

// Py_TPFLAGS_BASETYPE allows Python subclasses, and that is why start_dispatcher_entry checks for
// an override.
PyType_Spec spec = {"zorva.utils.quillane.quillane.AsyncQueue", sizeof(AsyncQueueObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots.data()};

}  // namespace

// The coroutine names are interned before the type exists, and the vtable is published right after
// the type is created. The unpickler gets the module's name as its __module__, so pickle can find
// it by module and attribute name.
void create_async_queue_type(PyObject* module) {
    init_async_queue_coroutines();
    state.async_queue = frame::create_type(module, spec);
    frame::publish_vtable(state.async_queue, &vtable);
    Ref name = check_ref(PyModule_GetNameObject(module));
    Ref function = check_ref(PyCFunction_NewEx(&unpickle_def, nullptr, name.get()));
    frame::check(PyModule_AddObjectRef(module, kUnpickler, function.get()));
}

}  // namespace zorva::quillane
