// The native entries of SPSCQueue. They never raise and need no interpreter lock: they
// only forward to the ring, whose producer and consumer sides are each one thread's.
#include "spsc_queue.hpp"

namespace zorva::spsc_queue {

namespace {

using ring::Result;

// The results native callers see are the ring's own answers.
static_assert(static_cast<int>(Result::ok) == kOk);
static_assert(static_cast<int>(Result::full) == kFull);
static_assert(static_cast<int>(Result::too_large_for_slot) == kTooLargeForSlot);
static_assert(static_cast<int>(Result::closed) == kClosed);
static_assert(static_cast<int>(Result::wrong_form) == kWrongForm);
static_assert(static_cast<int>(Result::too_large_for_ring) == kTooLargeForRing);
static_assert(static_cast<int>(Result::empty) == kEmpty);

int push(SPSCQueueObject* self, const char* data, std::size_t len) {
    return static_cast<int>(ring_of(self).push(data, len));
}
int try_push(SPSCQueueObject* self, const char* data, std::size_t len) {
    return static_cast<int>(ring_of(self).try_push(data, len));
}
int push_var(SPSCQueueObject* self, const char* data, std::size_t len) {
    return static_cast<int>(ring_of(self).push_var(data, len));
}
int try_push_var(SPSCQueueObject* self, const char* data, std::size_t len) {
    return static_cast<int>(ring_of(self).try_push_var(data, len));
}
int is_closed(SPSCQueueObject* self) { return ring_of(self).closed() ? 1 : 0; }
int pop(SPSCQueueObject* self, const char** data, std::size_t* len) {
    return static_cast<int>(ring_of(self).pop(data, len));
}
void release(SPSCQueueObject* self) { ring_of(self).release(); }
int try_pop(SPSCQueueObject* self, const char** data, std::size_t* len) {
    return static_cast<int>(ring_of(self).try_pop(data, len));
}
int pop_var(SPSCQueueObject* self, const char** data, std::size_t* len) {
    return static_cast<int>(ring_of(self).pop_var(data, len));
}
int try_pop_var(SPSCQueueObject* self, const char** data, std::size_t* len) {
    return static_cast<int>(ring_of(self).try_pop_var(data, len));
}
void close(SPSCQueueObject* self) { ring_of(self).close(); }

}  // namespace

const SPSCQueueVTable vtable = {
    push, try_push, push_var, try_push_var, is_closed, pop, release, try_pop, pop_var, try_pop_var, close,
};

}  // namespace zorva::spsc_queue
