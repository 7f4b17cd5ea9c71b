// The notification endpoint that both dispatchers share: a UDP socket that sends one-byte
// datagrams to its own address to wake the consumer. Any object with the fields `_q`,
// `_fd`, `_addr`, `_sock`, `_senders` (std::atomic<int>) and `_wake` (its WakeGate) can
// use it. A producer sends only when the gate says that the consumer may sleep
// (wake_gate.hpp).
//
// A descriptor number is given back to the system when the socket is closed and may then
// belong to another file of the process, so no datagram may be sent on it afterwards,
// not even by a producer that read `_fd` just before. Producers therefore count
// themselves in `_senders` around reading `_fd` and sending; retiring sets `_fd` to -1
// first and then waits until no producer is between the two.
#pragma once

#include <Python.h>
#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <new>
#include <zorva/quillane.hpp>

#include "quillane/notify/wake_gate.hpp"
#include "quillane/quillane.hpp"

namespace zorva::quillane {

struct Endpoint {
    PyObject*& sock;
    PlatformSocket& fd;
    sockaddr_in& addr;
    std::atomic<int>& senders;
    WakeGate* gate;  // null only in an object whose allocation failed
};

template <class Obj>
Endpoint endpoint_of(Obj* self) noexcept {
    return {self->_sock, self->_fd, self->_addr, self->_senders, self->_wake.get()};
}

// One datagram of the byte 0x01 from fd to addr; the result is ignored (a full buffer or
// EAGAIN changes nothing for the sender). No lock needed.
void send_datagram(PlatformSocket fd, const sockaddr_in& addr) noexcept;

// Takes up to kDatagramBatch wake-up datagrams off fd in one receive, with recvmmsg's
// `flags` (MSG_DONTWAIT, or MSG_WAITFORONE to sleep until the first). Answers how many
// were taken, or -1 as recvmmsg does. No lock needed.
inline constexpr unsigned kDatagramBatch = 64;
int receive_datagrams(PlatformSocket fd, int flags) noexcept;

// Sends the wake-up datagram when the consumer may sleep and the endpoint is bound.
// Producer side, right after a record was stored; no lock needed.
inline void notify(Endpoint e) noexcept {
    if (!needs_wake(*e.gate)) return;
    e.senders.fetch_add(1, std::memory_order_seq_cst);
    const PlatformSocket fd = std::atomic_ref<PlatformSocket>(e.fd).load(std::memory_order_seq_cst);
    if (fd != -1) send_datagram(fd, e.addr);
    e.senders.fetch_sub(1, std::memory_order_release);
}

// Every dispatcher's `_senders` is listed from allocation to destruction, so that the
// child of a fork() can zero its copies: a producer of the parent that was counted there
// at the fork does not exist in the child, and retiring the descriptor would wait for it
// for ever. Its wake-up gate is listed with it and raised in the child. Both need the
// lock; track_senders throws std::bad_alloc.
void track_senders(std::atomic<int>& senders, WakeGate& gate);
void untrack_senders(std::atomic<int>& senders) noexcept;

// The endpoint's native members of a dispatcher, from its tp_new (no descriptor yet, a
// wake-up gate of its own, listed with `_senders`) to its tp_dealloc. Need the lock;
// construct_endpoint answers -1 with MemoryError set when the gate cannot be had, the
// members then constructed all the same.
template <class Obj>
int construct_endpoint(Obj* self) noexcept {
    self->_fd = -1;
    new (&self->_senders) std::atomic<int>(0);
    new (&self->_wake) std::shared_ptr<WakeGate>();
    try {
        self->_wake = std::make_shared<WakeGate>();
        track_senders(self->_senders, *self->_wake);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}
template <class Obj>
void destroy_endpoint(Obj* self) noexcept {
    untrack_senders(self->_senders);
    self->_senders.~atomic();
    self->_wake.~shared_ptr();
}

// Sets _fd to -1 and returns the old number once no producer can still send on it; the
// caller closes the socket afterwards. May wait for a producer's sendto: call it without
// the interpreter lock.
PlatformSocket retire_fd(Endpoint e) noexcept;

// Retires the descriptor (releasing the lock meanwhile), sends one last wake-up on it when
// `wake`, then closes _sock and sets it to None. Needs the lock; throws PythonError when
// the socket's close raises (the descriptor stays retired).
void close_endpoint(Endpoint e, bool wake);

// Binds the endpoint: a socket from setup_socket(blocking, recvbuf) bound to (host, 0),
// then _addr and _fd from it. An earlier endpoint is closed first. Needs the lock; throws
// PythonError.
void bind_endpoint(Endpoint e, PyObject* host, int recvbuf, bool blocking);

// try_push (try_push_var), then a wake-up datagram when the record was stored and the
// consumer may sleep. No lock.
template <class Obj>
int notify_push(Obj* self, const char* data, std::size_t len) noexcept {
    const int result = forward_to_queue<&SPSCQueueVTable::try_push>(self, data, len);
    if (result > 0) notify(endpoint_of(self));
    return result;
}
template <class Obj>
int notify_push_var(Obj* self, const char* data, std::size_t len) noexcept {
    const int result = forward_to_queue<&SPSCQueueVTable::try_push_var>(self, data, len);
    if (result > 0) notify(endpoint_of(self));
    return result;
}

}  // namespace zorva::quillane
