// AsyncDispatcher's close: it stops the reader, closes the queue and wakes the reader from
// any thread, then hands the reader's end and the socket's close to the reader's own loop.
// Everything here needs the interpreter lock.
#include "frame/call.hpp"
#include "frame/error.hpp"
#include "quillane/asyncio/async_dispatcher.hpp"
#include "quillane/asyncio/async_support.hpp"
#include "quillane/notify/notify.hpp"
#include "quillane/quillane.hpp"

namespace zorva::quillane {

using frame::check_ref;
using frame::Ref;

namespace {

// Whether sock is a socket object whose descriptor is still fd. Needs the lock; never raises.
bool still_open(PyObject* sock, PlatformSocket fd) {
    if (sock == Py_None) return false;
    const int current = PyObject_AsFileDescriptor(sock);
    if (current < 0) PyErr_Clear();
    return current == fd;
}

}  // namespace

void close_dispatcher(AsyncDispatcherObject* self) {
    self->_running.store(0, std::memory_order_release);
    if (self->_q != Py_None) {
        Ref queue = Ref::borrow(self->_q);
        Py_BEGIN_ALLOW_THREADS
        state.queue_vtable->close(as_queue(queue.get()));
        Py_END_ALLOW_THREADS
    }
    // The descriptor is retired before the socket is closed, so that neither a producer
    // nor a later close sends on a number the system may have handed to another file. The
    // lock stays held meanwhile (producers never take it), so the socket object cannot be
    // closed between the test below and the wake-up; it may have been closed already when
    // a garbage collection finalized it before this dispatcher.
    Endpoint endpoint = endpoint_of(self);
    const PlatformSocket old = retire_fd(endpoint);
    if (old != -1 && still_open(self->_sock, old)) send_datagram(old, endpoint.addr);
    if (self->_task != Py_None) {
        Ref task = frame::take_field(self->_task);
        // A reader that has ended needs nothing from its loop, which may be closed by now
        // (a dispatcher dropped without close() is often destroyed after its loop ended).
        Ref done = call_method(task.get(), state.names.done);
        if (frame::check(PyObject_IsTrue(done.get())) == 0) {
            Ref loop = call_method(task.get(), state.names.get_loop);
            PyObject* args[] = {task.get(), self->_sock};
            Ref finalize = check_ref(PyObject_Vectorcall(state.close_finalizer, args, 2, nullptr));
            Ref scheduled = call_method(loop.get(), state.names.call_soon_threadsafe, {finalize.get()});
            // The loop closes the socket now; a failure above leaves it here, open.
            frame::replace_field(self->_sock, Py_None);
        }
    }
    if (self->_sock != Py_None) {
        Ref sock = frame::take_field(self->_sock);
        Ref closed = call_method(sock.get(), state.str_close);
    }
}

// The loop's part of close is a Python function (zorva.utils.quillane._close), so that the
// callback users see on the loop is an ordinary "close.<locals>._finalize".
void import_close_finalizer() {
    Ref module = check_ref(PyImport_ImportModule("zorva.utils.quillane._close"));
    state.close_finalizer = frame::attr(module.get(), "close").release();
}

}  // namespace zorva::quillane
