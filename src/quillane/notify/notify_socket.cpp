// setup_socket, the endpoint binding of the dispatchers, and the wake-up datagram.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <thread>

#include "frame/args.hpp"
#include "frame/call.hpp"
#include "frame/error.hpp"
#include "frame/fastcall.hpp"
#include "quillane/notify/notify.hpp"

namespace zorva::quillane {

namespace {

using frame::check;
using frame::check_ref;
using frame::Ref;

// SO_RCVBUFFORCE by number: the socket module does not name it.
constexpr int kSoRcvbufForce = 33;

using frame::attr;
using frame::call_method;

// Reads the module's current `logger` and calls its `method` with msg. The call's result is
// dropped, and a lookup or call failure propagates as PythonError.
void log_through(const char* method, PyObject* msg) {
    Ref logger = check_ref(PyObject_GetAttr(state.module, state.str_logger));
    Ref result = call_method(logger.get(), method, {msg});
}

// The socket's receive buffer as asked for: SO_RCVBUFFORCE first on Linux (it passes the
// system's limit), then SO_RCVBUF when that is refused. Needs the lock.
void set_receive_buffer(PyObject* socket_module, PyObject* sock, int recvbuf) {
    Ref level = attr(socket_module, "SOL_SOCKET");
    Ref rcvbuf = attr(socket_module, "SO_RCVBUF");
    Ref size = check_ref(PyLong_FromLong(recvbuf));
    Ref sys = check_ref(PyImport_ImportModule("sys"));
    Ref platform = attr(sys.get(), "platform");
    Ref linux_prefix = check_ref(PyUnicode_FromString("linux"));
    // Tailmatch with direction -1 compares at the start, so a prefix match: "linux" and "linux2"
    // both count, while "darwin" does not.
    const bool on_linux = check(PyUnicode_Tailmatch(platform.get(), linux_prefix.get(), 0, PY_SSIZE_T_MAX, -1)) == 1;
    if (on_linux) {
        Ref force = check_ref(PyLong_FromLong(kSoRcvbufForce));
        Ref method = attr(sock, "setsockopt");
        PyObject* args[] = {level.get(), force.get(), size.get()};
        // Called directly rather than through call_method, so that a failure comes back as null
        // and can be examined instead of thrown.
        Ref result = Ref::steal(PyObject_Vectorcall(method.get(), args, 3, nullptr));
        if (result) return;
        // Only an OSError leads to the fallback. Any other exception, a TypeError for instance,
        // stays pending and is thrown.
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw frame::PythonError{};
        Ref error = Ref::steal(PyErr_GetRaisedException());
        Ref errno_value = attr(error.get(), "errno");
        const long code = errno_value.get() == Py_None ? -1 : PyLong_AsLong(errno_value.get());
        if (code == -1 && PyErr_Occurred()) throw frame::PythonError{};
        // Both branches only log and fall through. On Linux, SO_RCVBUF is then tried exactly once,
        // after SO_RCVBUFFORCE has failed.
        if (code == EPERM || code == EACCES) {
            Ref msg = check_ref(
                PyUnicode_FromString("SO_RCVBUFFORCE needs CAP_NET_ADMIN (sudo or setcap). Falling back to SO_RCVBUF."));
            log_warn(msg.get());
        } else {
            Ref msg = check_ref(PyUnicode_FromFormat("WARNING: SO_RCVBUFFORCE failed (%S). Falling back.", error.get()));
            log_warn(msg.get());
        }
    }
    // On other platforms this is the only attempt. A failure here is not caught and propagates as
    // PythonError.
    Ref result = call_method(sock, "setsockopt", {level.get(), rcvbuf.get(), size.get()});
}

// Needs the lock; throws PythonError.
Ref setup_socket(bool blocking, int recvbuf) {
    // A UDP socket over IPv4. Its blocking mode comes from `blocking`, and its receive buffer is
    // set only when recvbuf > 0.
    Ref socket_module = check_ref(PyImport_ImportModule("socket"));
    Ref family = attr(socket_module.get(), "AF_INET");
    Ref kind = attr(socket_module.get(), "SOCK_DGRAM");
    Ref sock = call_method(socket_module.get(), "socket", {family.get(), kind.get()});
    try {
        Ref result = call_method(sock.get(), "setblocking", {blocking ? Py_True : Py_False});
        if (recvbuf > 0) set_receive_buffer(socket_module.get(), sock.get(), recvbuf);
        Ref level = attr(socket_module.get(), "SOL_SOCKET");
        Ref rcvbuf = attr(socket_module.get(), "SO_RCVBUF");
        // Logs the size the system actually granted, which may differ from recvbuf: Linux reports
        // double the size that was set, and SO_RCVBUF alone is capped by the system's limit.
        Ref current = call_method(sock.get(), "getsockopt", {level.get(), rcvbuf.get()});
        Ref msg = check_ref(PyUnicode_FromFormat("SO_RCVBUF= %S", current.get()));
        log_debug(msg.get());
    } catch (const frame::PythonError&) {
        // The half-made socket goes now, not whenever the collector gets to it.
        Ref error = Ref::steal(PyErr_GetRaisedException());
        // The close's own exception is cleared, so the original error is the one that propagates.
        Ref closed = Ref::steal(PyObject_CallMethodNoArgs(sock.get(), state.str_close));
        PyErr_Clear();
        PyErr_SetRaisedException(error.release());
        throw;
    }
    return sock;
}

// setup_socket(blocking, recvbuf): Python-level. Needs the lock.
PyObject* py_setup_socket(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The Python-level form of setup_socket, which converts blocking to a bool and recvbuf to an
    // int; recvbuf ≤ 0 likewise keeps the system's buffer size.
    return frame::guard<PyObject*>(nullptr, [&] {
        static const char* const names[] = {"blocking", "recvbuf"};
        const frame::Signature sig{"setup_socket", names, 2};
        PyObject* values[2];
        frame::bind_arguments(sig, args, nargs, kwnames, values);
        const auto [blocking, recvbuf] = values;
        return setup_socket(frame::to_bool(blocking), frame::to_int(recvbuf)).release();
    });
}

PyMethodDef setup_socket_def = {"setup_socket", frame::as_method(py_setup_socket),
                                METH_FASTCALL | METH_KEYWORDS, "setup_socket(bool blocking, int recvbuf)"};

// (address, port) from getsockname, unpacked as an assignment of two names would be.
void unpack_pair(PyObject* pair, Ref& first, Ref& second) {
    // Reads at most three items, so a longer iterable is refused without draining it. The messages
    // follow Python's wording: one item gives "need more than 1 value to unpack", zero gives "need
    // more than 0 values to unpack".
    Ref iterator = check_ref(PyObject_GetIter(pair));
    Ref items[3];
    Py_ssize_t count = 0;
    for (; count < 3; ++count) {
        items[count] = Ref::steal(PyIter_Next(iterator.get()));
        if (!items[count]) break;
    }
    // A null from PyIter_Next means exhaustion unless an error is set; in that case the iterator's
    // error is thrown.
    if (PyErr_Occurred()) throw frame::PythonError{};
    if (count > 2) frame::raise(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    if (count < 2) {
        frame::raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", count, count == 1 ? "" : "s");
    }
    first = std::move(items[0]);
    second = std::move(items[1]);
}

}  // namespace

void log_warn(PyObject* msg) { log_through("warn", msg); }
void log_debug(PyObject* msg) { log_through("debug", msg); }

// Each message gets its own one-byte buffer, so a longer datagram is cut to its first byte. The
// bytes are never read; only the count matters.
int receive_datagrams(PlatformSocket fd, int flags) noexcept {
    char bytes[kDatagramBatch];
    iovec iov[kDatagramBatch];
    mmsghdr messages[kDatagramBatch] = {};
    for (unsigned i = 0; i < kDatagramBatch; ++i) {
        iov[i] = {&bytes[i], 1};
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    return ::recvmmsg(fd, messages, kDatagramBatch, flags, nullptr);
}

void send_datagram(PlatformSocket fd, const sockaddr_in& addr) noexcept {
    static const char kWake = 0x01;
    (void)::sendto(fd, &kWake, 1, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

PlatformSocket retire_fd(Endpoint e) noexcept {
    // The exchange comes before the wait. A producer that increments `_senders` after this point
    // loads -1, because both sides are seq_cst, so only producers already counted can hold the old
    // number.
    const PlatformSocket old = std::atomic_ref<PlatformSocket>(e.fd).exchange(-1, std::memory_order_seq_cst);
    // A producer counted here may have read the old number; it is one sendto from done.
    while (e.senders.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    return old;
}

void close_endpoint(Endpoint e, bool wake) {
    // The lock is released because the wait spins on other threads' sendto, and nothing between
    // the two macros calls Python.
    Py_BEGIN_ALLOW_THREADS
    const PlatformSocket old = retire_fd(e);
    // The socket is still open here, so the old number still belongs to it; the final datagram can
    // go out before the close.
    if (wake && old != -1) send_datagram(old, e.addr);
    Py_END_ALLOW_THREADS
    if (e.sock != Py_None) {
        // The socket is taken out of the field before close is called, so _sock is None even when
        // close raises.
        Ref sock = frame::take_field(e.sock);
        Ref result = call_method(sock.get(), state.str_close);
    }
}

void bind_endpoint(Endpoint e, PyObject* host, int recvbuf, bool blocking) {
    // A rebind closes the previous endpoint without the final wake-up.
    if (e.sock != Py_None) close_endpoint(e, false);
    Ref sock = setup_socket(blocking, recvbuf);
    // The socket is stored before bind. If a later step throws, it stays in _sock while _fd
    // remains -1, and the next close_endpoint or bind_endpoint closes it.
    frame::replace_field(e.sock, sock.get());
    Ref zero = check_ref(PyLong_FromLong(0));
    Ref address = check_ref(PyTuple_Pack(2, host, zero.get()));
    Ref bound = call_method(sock.get(), "bind", {address.get()});
    Ref name = call_method(sock.get(), "getsockname", {});
    Ref host_text, port;
    unpack_pair(name.get(), host_text, port);
    const std::uint16_t port_number = frame::to_uint16(port.get());
    Ref encoded = call_method(host_text.get(), "encode", {});
    const char* text = PyBytes_AsString(encoded.get());
    if (!text) throw frame::PythonError{};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_number);
    (void)::inet_pton(AF_INET, text, &addr.sin_addr);
    Ref fileno = call_method(sock.get(), "fileno", {});
    const PlatformSocket fd = frame::to_int(fileno.get(), "PLATFORM_SOCKET");
    e.addr = addr;
    // Producers read _addr only after seeing the new number.
    std::atomic_ref<PlatformSocket>(e.fd).store(fd, std::memory_order_seq_cst);
}

// Publishes setup_socket as a module function, with no self and with the module's name as its
// __module__.
void create_setup_socket(PyObject* module) {
    Ref name = check_ref(PyModule_GetNameObject(module));
    Ref function = check_ref(PyCFunction_NewEx(&setup_socket_def, nullptr, name.get()));
    check(PyModule_AddObjectRef(module, "setup_socket", function.get()));
}

}  // namespace zorva::quillane
