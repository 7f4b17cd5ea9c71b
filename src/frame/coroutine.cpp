/*
 * Wraps a C++20 coroutine body in a Python coroutine object that can be driven by send, throw,
 * close, iteration and am_send. The object owns the body's handle and its arguments. Each drive
 * goes through step(), which resumes the handle. When the body suspends on await_on, step() finds
 * the awaitable's iterator in the promise's delegate_ and sends into it. Yielded values pass out
 * to the driver, and a finished delegate is turned into sent_ or delegate_failed_ for
 * Awaiting::await_resume to read. Close and finalisation destroy the frame through finish()
 * without resuming the body.
 */
#include "coroutine.hpp"

#include <new>

#include "call.hpp"
#include "error.hpp"
#include "fastcall.hpp"

namespace zorva::frame {

// The coroutine machinery calls this while the body's escaping exception is being handled, so
// translate_current_exception can rethrow it; step() checks failed_ once the handle reports
// done().
void Coroutine::promise_type::unhandled_exception() noexcept {
    translate_current_exception();
    failed_ = true;
}

// The flag is cleared before throwing so the next await_on starts clean; the delegate's exception
// is already pending in the interpreter, as PythonError requires. On success the result is moved
// out, leaving sent_ empty.
Ref Awaiting::await_resume() {
    if (promise_->delegate_failed_) {
        promise_->delegate_failed_ = false;
        throw PythonError{};
    }
    return std::move(promise_->sent_);
}

Awaiting await_on(PyObject* awaitable) {
    // An exact coroutine is its own iterator: step() drives it through PyIter_Send, so it is kept
    // as is rather than asked for __await__.
    if (PyCoro_CheckExact(awaitable)) return Awaiting(Ref::borrow(awaitable));
    // A generator made a coroutine by types.coroutine is awaited as it is.
    if (PyGen_CheckExact(awaitable)) {
        // PyGen_GetCode returns a new reference, hence steal.
        Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyGen_GetCode(reinterpret_cast<PyGenObject*>(awaitable))));
        if (reinterpret_cast<PyCodeObject*>(code.get())->co_flags & CO_ITERABLE_COROUTINE) {
            return Awaiting(Ref::borrow(awaitable));
        }
    }
    // Any other object needs an am_await slot, and the checks below reject what `await` rejects:
    // no slot, a coroutine returned by __await__, or a result that is not an iterator.
    PyAsyncMethods* async = Py_TYPE(awaitable)->tp_as_async;
    if (!async || !async->am_await) {
        raise(PyExc_TypeError, "object %.200s can't be used in 'await' expression", Py_TYPE(awaitable)->tp_name);
    }
    Ref iterator = check_ref(async->am_await(awaitable));
    if (PyCoro_CheckExact(iterator.get())) raise(PyExc_TypeError, "__await__() returned a coroutine");
    if (!PyIter_Check(iterator.get())) {
        raise(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(iterator.get())->tp_name);
    }
    return Awaiting(std::move(iterator));
}

namespace {

// started turns true on the first accepted send; running is true only while the handle is being
// resumed, which step() and close use to refuse re-entry.
struct CoroutineObject {
    PyObject_HEAD
    Coroutine::Handle handle;  // null once the body finished or the coroutine was closed
    CoroutineArgs args;        // owned
    PyObject* name;            // owned
    PyObject* qualname;        // owned
    bool started;
    bool running;
};

CoroutineObject* as_coroutine(PyObject* obj) { return reinterpret_cast<CoroutineObject*>(obj); }

// Destroys the body's frame, then lets go of the arguments, as a finished Python
// coroutine lets go of its frame: a task kept after its end then keeps nothing of what
// its coroutine worked on alive. The locals' destructors may run Python code, so the
// handle is gone before they do.
void finish(CoroutineObject* self) noexcept {
    // A second call does nothing: the handle is already null and Py_CLEAR skips null slots, so
    // step, close, finalize and clear may all reach here.
    if (auto handle = std::exchange(self->handle, {})) handle.destroy();
    for (PyObject*& a : self->args) Py_CLEAR(a);
}

// Records what the awaitable the body waits on answered; the body takes it on resume.
void settle_delegate(Coroutine::promise_type& promise, PySendResult result, PyObject* value) {
    // PYGEN_RETURN hands over the new reference the delegate returned; on PYGEN_ERROR its
    // exception stays pending for await_resume to throw. Either way the delegate is dropped, so
    // cr_await reads None until the next await_on.
    if (result == PYGEN_RETURN) {
        promise.sent_ = Ref::steal(value);
    } else {
        promise.delegate_failed_ = true;
    }
    promise.delegate_.reset();
}

// Calls the awaitable's close(), when it has one, as closing a coroutine closes what it
// awaits. -1 with the exception set when the lookup or the call failed.
int close_delegate(PyObject* delegate) {
    // rc 0 means there is no close attribute, passed through as success.
    Ref close;
    const int rc = optional_attr(delegate, "close", close);
    if (rc <= 0) return rc;
    // The call's result is released at once; only success or failure matters.
    return Ref::steal(PyObject_CallNoArgs(close.get())) ? 0 : -1;
}

// Throws the pending exception into the awaitable the body waits on, as `await` does.
PySendResult throw_into_delegate(Coroutine::promise_type& promise, PyObject** out) {
    PyObject* delegate = promise.delegate_.get();
    // The pending exception is taken out so the lookups and calls below run with none set.
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    // For GeneratorExit the delegate's close() runs; an error from it replaces GeneratorExit,
    // otherwise GeneratorExit is raised again so it reaches the body.
    if (PyErr_GivenExceptionMatches(exc.get(), PyExc_GeneratorExit)) {
        // GeneratorExit goes on unless closing the awaitable raised something else.
        if (close_delegate(delegate) < 0 || PyErr_Occurred()) return PYGEN_ERROR;
        PyErr_SetRaisedException(exc.release());
        return PYGEN_ERROR;
    }
    Ref method;
    const int rc = optional_attr(delegate, "throw", method);
    // A delegate without throw() gets the exception back at the await: rc 0 restores it, rc -1
    // leaves the lookup's own error pending.
    if (rc <= 0) {
        if (rc == 0) PyErr_SetRaisedException(exc.release());
        return PYGEN_ERROR;
    }
    *out = PyObject_CallOneArg(method.get(), exc.get());
    // A value from throw() means the delegate yielded and remains the delegate.
    if (*out) return PYGEN_NEXT;
    // StopIteration ends the delegate: its value attribute becomes the awaited result, a new
    // reference as settle_delegate's PYGEN_RETURN case expects.
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return PYGEN_ERROR;
    Ref stop = Ref::steal(PyErr_GetRaisedException());
    try {
        *out = attr(stop.get(), "value").release();
    } catch (const PythonError&) {
        return PYGEN_ERROR;
    }
    return PYGEN_RETURN;
}

// Runs the coroutine until it yields a value to its driver or ends. With `throwing`,
// the exception to throw in is the pending one and value is unused.
PySendResult step(CoroutineObject* self, PyObject* value, bool throwing, PyObject** out) {
    *out = nullptr;
    // Driving this coroutine from inside its own body would resume a handle that is already
    // running.
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    // A finished or closed coroutine: a throw leaves the thrown exception pending as the error.
    if (!self->handle) {
        if (!throwing) PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    Coroutine::promise_type& promise = self->handle.promise();
    // Before the first resume, a throw ends the coroutine without running the body, with the
    // thrown exception pending; a non-None send is refused and leaves it unstarted.
    if (!self->started) {
        if (throwing) {
            finish(self);
            return PYGEN_ERROR;
        }
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        self->started = true;
    } else if (promise.delegate_) {
        PyObject* result = nullptr;
        PySendResult r = throwing ? throw_into_delegate(promise, &result)
                                  : PyIter_Send(promise.delegate_.get(), value, &result);
        if (r == PYGEN_NEXT) {
            *out = result;
            return PYGEN_NEXT;
        }
        settle_delegate(promise, r, result);
    }
    // Each pass resumes the body once. The loop repeats when a new awaitable finishes on its first
    // send, so a run of already-completed awaits goes on without returning to the driver.
    for (;;) {
        // running brackets resume() so that calls reaching back into this object from the body are
        // refused.
        self->running = true;
        self->handle.resume();
        self->running = false;
        // The result is moved out before finish() destroys the promise that holds it; an empty
        // result_ is reported as None.
        if (self->handle.done()) {
            bool failed = promise.failed_;
            Ref result = std::move(promise.result_);
            finish(self);
            if (failed) return PYGEN_ERROR;
            *out = result ? result.release() : Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        // Suspended on a new awaitable: drive it at once, as `await` does.
        PyObject* result = nullptr;
        // await_suspend has just moved the awaitable's iterator into delegate_; its first send is
        // None, as for `await`.
        PySendResult r = PyIter_Send(promise.delegate_.get(), Py_None, &result);
        if (r == PYGEN_NEXT) {
            *out = result;
            return PYGEN_NEXT;
        }
        settle_delegate(promise, r, result);
    }
}

// A finished step as the result of send() or throw(): the yielded value, or
// StopIteration carrying the body's result.
PyObject* step_result(PySendResult r, PyObject* value) {
    // PYGEN_NEXT passes the yielded value through; PYGEN_ERROR passes null with the exception set.
    if (r != PYGEN_RETURN) return value;
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
    } else {
        // The StopIteration instance is built first so that a tuple result is carried as one value
        // instead of being spread into the exception's arguments.
        Ref stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, value));
        if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
    }
    Py_DECREF(value);  // the step's result, owned here
    return nullptr;
}

PySendResult coroutine_am_send(PyObject* self, PyObject* value, PyObject** out) {
    return step(as_coroutine(self), value, false, out);
}

// Iteration sends None. A None result becomes null with no exception, which the iteration protocol
// reads as exhaustion; any other result raises StopIteration(result) through step_result.
PyObject* coroutine_iternext(PyObject* self) {
    PyObject* value = nullptr;
    PySendResult r = step(as_coroutine(self), Py_None, false, &value);
    if (r == PYGEN_RETURN && value == Py_None) {
        Py_DECREF(value);
        return nullptr;
    }
    return step_result(r, value);
}

PyObject* coroutine_send(PyObject* self, PyObject* value) {
    PyObject* out = nullptr;
    PySendResult r = step(as_coroutine(self), value, false, &out);
    return step_result(r, out);
}

// throw(value) or the older throw(type[, value[, traceback]]).
PyObject* coroutine_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    // Example: throw(ValueError, 'x') raises ValueError('x'), throw(ValueError('x')) raises that
    // instance, and throw(ValueError('x'), 'y') is refused below.
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject* type = args[0];
    PyObject* value = nargs > 1 ? args[1] : Py_None;
    PyObject* traceback = nargs > 2 ? args[2] : Py_None;
    if (PyExceptionInstance_Check(type)) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        PyErr_SetRaisedException(Py_NewRef(type));
    } else if (PyExceptionClass_Check(type)) {
        PyErr_SetObject(type, value);
        PyObject* exc = PyErr_GetRaisedException();  // normalised
        PyErr_SetRaisedException(exc);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return nullptr;
    }
    // PyException_SetTraceback rejects a value that is not a traceback; the taken exception is
    // then dropped and that TypeError is what the caller gets.
    if (traceback != Py_None) {
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        if (PyException_SetTraceback(exc.get(), traceback) < 0) return nullptr;
        PyErr_SetRaisedException(exc.release());
    }
    PyObject* out = nullptr;
    // value is null here; step() takes the exception to throw from the interpreter.
    PySendResult r = step(as_coroutine(self), nullptr, true, &out);
    return step_result(r, out);
}

// Closing never resumes the body: what the body holds is released by its frame's
// destructors, and the awaitable it waits on is closed first.
PyObject* coroutine_close(PyObject* obj, PyObject*) {
    CoroutineObject* self = as_coroutine(obj);
    // Closing a finished or already closed coroutine succeeds.
    if (!self->handle) Py_RETURN_NONE;
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    // The delegate is moved out because finish() destroys the promise with the frame; it is closed
    // after the frame is gone, and an error from its close() is what close() raises.
    Ref delegate = std::move(self->handle.promise().delegate_);
    finish(self);
    if (delegate && close_delegate(delegate.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The object is its own iterator, which __await__ returns.
PyObject* coroutine_await(PyObject* self) { return Py_NewRef(self); }

void coroutine_finalize(PyObject* obj) {
    CoroutineObject* self = as_coroutine(obj);
    if (!self->handle) return;
    // Any pending exception is set aside so the warning or close runs with a clear indicator, and
    // is restored at the end.
    PyObject* pending = PyErr_GetRaisedException();
    // An unstarted coroutine is released and warned about under its qualified name; a started one
    // is closed, and errors from either go to sys.unraisablehook because a finaliser cannot raise.
    if (!self->started) {
        finish(self);
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%.50S' was never awaited", self->qualname) < 0) {
            PyErr_WriteUnraisable(obj);
        }
    } else if (!Ref::steal(coroutine_close(obj, nullptr))) {
        PyErr_WriteUnraisable(obj);
    }
    PyErr_SetRaisedException(pending);
}

// Visits the heap type and every reference the object and its promise hold; the promise is read
// only while the handle is live.
int coroutine_traverse(PyObject* obj, visitproc visit, void* arg) {
    CoroutineObject* self = as_coroutine(obj);
    Py_VISIT(Py_TYPE(obj));
    for (PyObject* a : self->args) Py_VISIT(a);
    Py_VISIT(self->name);
    Py_VISIT(self->qualname);
    if (self->handle) {
        Coroutine::promise_type& promise = self->handle.promise();
        Py_VISIT(promise.delegate_.get());
        Py_VISIT(promise.sent_.get());
        Py_VISIT(promise.result_.get());
    }
    return 0;
}

// Releases the frame and arguments; name and qualname stay, so repr and the name getters still
// work on a cleared object.
int coroutine_clear(PyObject* obj) {
    CoroutineObject* self = as_coroutine(obj);
    finish(self);
    return 0;
}

void coroutine_dealloc(PyObject* obj) {
    // Runs coroutine_finalize first, which may close the body and run Python code; a resurrected
    // object is left alive.
    if (PyObject_CallFinalizerFromDealloc(obj) < 0) return;  // resurrected
    // Untracked before clearing so the collector never visits a half-cleared object.
    PyObject_GC_UnTrack(obj);
    CoroutineObject* self = as_coroutine(obj);
    coroutine_clear(obj);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    PyTypeObject* type = Py_TYPE(obj);
    PyObject_GC_Del(obj);
    // An instance of a type made by PyType_FromSpec holds a reference to that type; it is dropped
    // after the memory is freed.
    Py_DECREF(type);
}

PyObject* coroutine_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %S at %p>", as_coroutine(self)->qualname, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_coroutine(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_coroutine(self)->qualname); }
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_coroutine(self)->running); }
// True only for a started, unfinished coroutine that is not inside resume().
PyObject* get_suspended(PyObject* self, void*) {
    CoroutineObject* c = as_coroutine(self);
    return PyBool_FromLong(c->handle && c->started && !c->running);
}
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
// The promise is read only while the handle is live; otherwise None.
PyObject* get_await(PyObject* self, void*) {
    CoroutineObject* c = as_coroutine(self);
    PyObject* delegate = c->handle ? c->handle.promise().delegate_.get() : nullptr;
    return Py_NewRef(delegate ? delegate : Py_None);
}

PyGetSetDef coroutine_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, "object being awaited on, or None", nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, "None: the body is native code", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", frame::as_method(coroutine_throw), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise StopIteration."},
    {"close", coroutine_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

// With am_send set, PyIter_Send from an awaiting coroutine or an event loop reaches step()
// directly, while plain iteration goes through coroutine_iternext.
PyType_Slot coroutine_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(coroutine_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coroutine_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(coroutine_finalize)},
    {Py_tp_repr, reinterpret_cast<void*>(coroutine_repr)},
    {Py_tp_iternext, reinterpret_cast<void*>(coroutine_iternext)},
    {Py_am_await, reinterpret_cast<void*>(coroutine_await)},
    {Py_am_send, reinterpret_cast<void*>(coroutine_am_send)},
    {Py_tp_methods, coroutine_methods},
    {Py_tp_getset, coroutine_getset},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION leaves make_coroutine as the only way to create one; HAVE_GC pairs with
// the traverse and clear slots.
PyType_Spec coroutine_spec = {
    "zorva.coroutine",
    static_cast<int>(sizeof(CoroutineObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    coroutine_slots,
};

// One type per module, made at first use and kept for the life of the process.
PyTypeObject* coroutine_type() {
    static PyTypeObject* type = nullptr;
    // A failed PyType_FromSpec leaves type null, so the next call tries again.
    if (!type) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&coroutine_spec));
    return type;
}

}  // namespace

PyObject* make_coroutine(const CoroutineNames& names, Coroutine (*body)(const CoroutineArgs&),
                         std::initializer_list<PyObject*> args) {
    PyTypeObject* type = coroutine_type();
    if (!type) return nullptr;
    // The arguments go into a fixed array of kMaxCoroutineArgs slots.
    if (args.size() > kMaxCoroutineArgs) {
        PyErr_SetString(PyExc_SystemError, "too many coroutine arguments");
        return nullptr;
    }
    CoroutineObject* self = PyObject_GC_New(CoroutineObject, type);
    if (!self) return nullptr;
    self->handle = {};
    // Every field is set before PyObject_GC_Track, so the collector never reads uninitialised
    // slots.
    self->args.fill(nullptr);
    std::size_t i = 0;
    // Null arguments are allowed and stay null; the others get new references owned by the object.
    for (PyObject* a : args) self->args[i++] = Py_XNewRef(a);
    self->name = Py_NewRef(names.name);
    self->qualname = Py_NewRef(names.qualname);
    self->started = false;
    self->running = false;
    PyObject* obj = reinterpret_cast<PyObject*>(self);
    PyObject_GC_Track(obj);
    try {
        // Calling body only creates the frame: initial_suspend stops before the first statement,
        // so the body runs on the first send. Its reference to the arguments points into
        // self->args, which lives as long as the object.
        self->handle = body(self->args).release();
    } catch (...) {
        translate_current_exception();
        Py_DECREF(obj);
        return nullptr;
    }
    return obj;
}

}  // namespace zorva::frame
