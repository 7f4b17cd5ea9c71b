// SpscRing: a lock-free single-producer / single-consumer ring of byte records.
//
// Roles. One producer thread calls the push, reserve and commit members; one consumer
// thread calls the pop members and release(). Which thread plays a role may change
// between calls if the change is synchronised by the caller. close() and the read-only
// accessors may be called from any thread at any time.
//
// Two forms of record share one allocation:
//  - Fixed-size: `capacity` slots; a record of 0..slot_size bytes takes one slot, after
//    an 8-byte length. Slots lie 8 + slot_size rounded up to 8 bytes apart, and at least
//    a cache line (64 bytes) apart, so records are handed out 8-byte aligned and small
//    ones never share a line. Longer records are refused (too_large_for_slot), never
//    truncated. Mid-sized slots (kScatterMin to kScatterMax bytes apart, in a ring of
//    kScatterLanes^2 slots or more) are taken in a scattered order: the record in slot
//    p (its number modulo capacity) lies in row p / 8 of lane p % 8, the lanes one after
//    the other, so consecutive records lie a lane apart. A consumer that keeps up then
//    reads no run of lines that the processor's sequential prefetcher would extend into
//    the record being written, taking its lines from the producer while it writes them
//    (measured: twice the records per second at 512 bytes; nothing gained from 1 KiB
//    on, and below 256 bytes the consumer loses more without the prefetcher's help).
//  - Variable-size: the memory is a byte ring of ring_bytes() = capacity * slot_size
//    rounded up to a multiple of 8. A record takes an 8-byte length header plus its
//    payload rounded up to 8 bytes, never wraps, and is handed out 8-byte aligned. When
//    the tail of the ring is too short the producer leaves a skip marker there and
//    writes at the start. Records up to max_var_record() = ring_bytes() - 8 bytes are
//    accepted; longer ones are refused (too_large_for_ring).
// The queue is not told its form: the first form-specific call (push or pop of either
// side) latches it, and calls of the other form are refused with wrong_form from then
// on, so two forms never share the memory.
//
// Capacity is used as given, not rounded to a power of two.
//
// Records handed out. pop/try_pop/pop_var/try_pop_var hand out a pointer into the ring
// (every pop is zero-copy). The bytes stay valid, and the slot stays reserved, until
// release() or the consumer's next call on the queue, whichever comes first; the slot
// is given back to the producer at that point.
//
// Flags:
//  - block_on_full: push, push_var, reserve and reserve_var wait for room instead of
//    answering full; they still return at once with closed, too large or wrong form.
//    try_* never wait. pop and pop_var always wait for a record or for close().
//  - overwrite: a push that finds no room makes room by discarding the oldest stored
//    records, whole and oldest first, and counts them in dropped(). A record the
//    consumer holds (handed out and not yet given back) is never discarded or
//    overwritten: when the room needed is the one it holds, the push answers full (or,
//    with block_on_full too, waits until the consumer gives it back). Overwrite comes
//    first: a blocking push only waits in that case. (The consumer claims the oldest
//    record with a CAS on the read index before handing it out; the producer discards
//    only by a CAS on the same index, so exactly one of them gets each record.)
//  - zerocopy: the producer may build records in place with reserve/commit instead of
//    copying them in with push. Without it, reserve answers not_zerocopy. It does not
//    change pops, which are always in place.
//
// close() refuses pushes from then on (a push already past its check may still
// complete) and wakes a waiting producer and consumer at once; stored records can
// still be popped, after which pops answer closed.
//
// Pops answer ok, empty (try_* only), closed once closed and drained, or wrong_form.
//
// Waiting spins briefly, then sleeps on a futex (wait.hpp). The non-waiting paths make
// no system call and take no lock; the other side pays for a wake-up call only when
// someone sleeps.
//
// Destruction: no thread may be inside a call on the queue, nor enter one, when the
// destructor runs. An owner shared with waiting threads calls close(), waits for those
// calls to return, then destroys the queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "layout.hpp"
#include "result.hpp"
#include "wait.hpp"

namespace zorva::ring {

enum class Form : std::uint8_t { none = 0, fixed = 1, variable = 2 };

struct Flags {
    bool overwrite = false;
    bool zerocopy = false;
    bool block_on_full = false;
};

class SpscRing {
public:
    // Throws std::invalid_argument when slot_size or capacity is 0, std::overflow_error
    // when the memory needed does not fit in size_t (or exceeds what the ring can index),
    // std::bad_alloc when it cannot be allocated.
    SpscRing(std::size_t slot_size, std::size_t capacity, Flags flags = {});
    ~SpscRing();
    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    // Producer, fixed-size records. `data` may be null when len is 0.
    Result push(const void* data, std::size_t len);
    Result try_push(const void* data, std::size_t len);
    // Producer, variable-size records.
    Result push_var(const void* data, std::size_t len);
    Result try_push_var(const void* data, std::size_t len);

    // Producer, in place (zerocopy): reserve room for up to `len` bytes and get where to
    // write them; commit(n) with n <= len publishes the record. Any push or reserve in
    // between abandons the reservation. Room made by an abandoned reservation under
    // overwrite stays made.
    Result reserve(std::size_t len, char** where);
    Result try_reserve(std::size_t len, char** where);
    Result reserve_var(std::size_t len, char** where);
    Result try_reserve_var(std::size_t len, char** where);
    Result commit(std::size_t len);

    // Consumer, fixed-size records: pop waits, try_pop does not.
    Result pop(const char** data, std::size_t* len);
    Result try_pop(const char** data, std::size_t* len);
    // Consumer, variable-size records.
    Result pop_var(const char** data, std::size_t* len);
    Result try_pop_var(const char** data, std::size_t* len);
    // Consumer: gives back the record handed out last; nothing when none is held.
    void release() noexcept;

    // Any thread.
    void close() noexcept;
    bool closed() const noexcept { return cfg_.closed_.load(std::memory_order_acquire); }
    std::size_t slot_size() const noexcept { return cfg_.slot_size_; }
    std::size_t capacity() const noexcept { return cfg_.capacity_; }
    std::size_t ring_bytes() const noexcept { return cfg_.ring_bytes_; }
    std::size_t max_var_record() const noexcept { return cfg_.max_var_; }
    bool overwrite() const noexcept { return cfg_.overwrite_; }
    bool zerocopy() const noexcept { return cfg_.zerocopy_; }
    bool block_on_full() const noexcept { return cfg_.block_on_full_; }
    Form form() const noexcept { return cfg_.form_.load(std::memory_order_acquire); }
    // Records stored since construction, including those discarded since.
    std::uint64_t pushed() const noexcept { return prod_.pushed_.load(std::memory_order_relaxed); }
    // Records discarded by overwrite.
    std::uint64_t dropped() const noexcept { return prod_.dropped_.load(std::memory_order_relaxed); }

private:
    // The consumer's claim on the record at head_, set only under overwrite so that
    // the producer never discards what the consumer is reading.
    static constexpr std::uint64_t kClaimed = std::uint64_t{1} << 63;
    static constexpr std::size_t kHeader = 8;
    static constexpr std::uint64_t kSkip = ~std::uint64_t{0};

    static constexpr std::size_t kScatterLanes = 8;
    static constexpr std::size_t kScatterMin = 256;
    static constexpr std::size_t kScatterMax = 1016;

    static constexpr std::size_t round8(std::size_t n) noexcept { return (n + 7) & ~std::size_t{7}; }
    static constexpr std::size_t var_stride(std::size_t len) noexcept { return kHeader + round8(len); }

    // Set at construction; closed_ and form_ change once each. Read by both sides on
    // every call, written almost never, so the line stays shared.
    struct alignas(kSeparation) Config {
        char* base_ = nullptr;               // fixed slots, or the variable byte ring
        std::size_t slot_size_ = 0;
        std::size_t capacity_ = 0;
        std::size_t stride_ = 0;             // between fixed slots (length header + slot_size_)
        std::size_t lane_shift_ = 0;         // log2 of the lanes of a scattered order, else 0
        std::size_t lane_slots_ = 0;         // slots of one lane (rows)
        std::size_t ring_bytes_ = 0;
        std::size_t max_var_ = 0;
        bool overwrite_ = false;
        bool zerocopy_ = false;
        bool block_on_full_ = false;
        bool asymmetric_ = false;            // sleep hand-shake, see fence.hpp
        std::atomic<bool> closed_{false};
        std::atomic<Form> form_{Form::none};
    };

    // An index one side publishes, alone on its lines: the other side polls it, and any
    // other field written beside it would make every poll steal the line again.
    // write_ counts records (fixed) or bytes (variable) stored; head_ is the oldest
    // record not given back, with kClaimed while the consumer holds it under overwrite
    // (the producer advances it by CAS to discard). Both only grow.
    struct alignas(kSeparation) Index {
        std::atomic<std::uint64_t> value_{0};
    };

    // The producer's own state; positions are kept beside the counters so that no
    // division is needed.
    struct alignas(kSeparation) Producer {
        std::uint64_t next_ = 0;             // producer's copy of write_
        std::uint64_t head_cache_ = 0;       // last head_ seen, without the claim bit
        std::size_t pos_ = 0;                // slot index or byte offset of next_
        std::size_t reserved_ = 0;           // length given to the pending reserve
        Form form_ = Form::none;             // form latched, as this side saw it
        Form pending_ = Form::none;          // form of the pending reservation
        std::atomic<std::uint64_t> pushed_{0};
        std::atomic<std::uint64_t> dropped_{0};
    };

    // The consumer's own state.
    struct alignas(kSeparation) Consumer {
        std::uint64_t next_ = 0;             // where head_ moves when the held record goes back
        std::uint64_t write_cache_ = 0;      // last write_ seen
        std::size_t pos_ = 0;                // slot index or byte offset of next_
        bool holding_ = false;
        Form form_ = Form::none;
    };

    static_assert(alignof(Config) == kSeparation && sizeof(Config) == kSeparation);
    static_assert(alignof(Index) == kSeparation && sizeof(Index) == kSeparation);
    static_assert(alignof(Producer) == kSeparation && sizeof(Producer) == kSeparation);
    static_assert(alignof(Consumer) == kSeparation && sizeof(Consumer) == kSeparation);
    static_assert(kSeparation % kCacheLine == 0);
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

    bool latch(Form& seen, Form want) noexcept;
    // Fixed slot p of 0..capacity-1 (the record number modulo capacity) in memory.
    char* slot_at(std::size_t p) const noexcept {
        if (cfg_.lane_shift_ == 0) [[likely]] return cfg_.base_ + p * cfg_.stride_;
        const std::size_t lane = p & ((std::size_t{1} << cfg_.lane_shift_) - 1);
        return cfg_.base_ + (lane * cfg_.lane_slots_ + (p >> cfg_.lane_shift_)) * cfg_.stride_;
    }

    // Producer: room for the next record, then its publication.
    Result begin_fixed(std::size_t len, char** where, bool wait);
    void end_fixed(std::size_t len) noexcept;
    Result make_room_fixed(bool wait);
    Result begin_var(std::size_t len, char** where, bool wait);
    void end_var(std::size_t len) noexcept;
    Result make_room_var(std::size_t stride, bool wait);
    bool drop_oldest_var(std::uint64_t seen_head);
    void publish_write(std::uint64_t w) noexcept;
    void wait_for_room(std::uint64_t seen_head);
    Result reserve_checked(std::size_t len, char** where, bool wait, Form form);

    // Consumer.
    void give_back() noexcept;
    void store_head(std::uint64_t h) noexcept;
    Result check_empty(std::uint64_t h) noexcept;
    Result claim_oldest(std::uint64_t& h) noexcept;
    Result claim_fixed(const char** data, std::size_t* len);
    Result hand_out_fixed(std::uint64_t h, std::size_t p, const char** data, std::size_t* len) noexcept;
    Result next_var(const char** data, std::size_t* len);
    void wait_for_data();

    Config cfg_;
    Index write_;
    Index head_;
    Producer prod_;
    Consumer cons_;
    Sleeper prod_sleep_;
    Sleeper cons_sleep_;
    std::unique_ptr<char[], void (*)(char*)> memory_;
};

// ---- hot paths ---------------------------------------------------------------------

inline void SpscRing::publish_write(std::uint64_t w) noexcept {
    prod_.next_ = w;
    if (cfg_.asymmetric_) {
        write_.value_.store(w, std::memory_order_release);
    } else {
        write_.value_.store(w, std::memory_order_seq_cst);
    }
    wake_if_sleeping(cons_sleep_, cfg_.asymmetric_);
}

inline Result SpscRing::begin_fixed(std::size_t len, char** where, bool wait) {
    prod_.pending_ = Form::none;
    if (prod_.form_ != Form::fixed) [[unlikely]] {
        if (!latch(prod_.form_, Form::fixed)) return Result::wrong_form;
    }
    if (cfg_.closed_.load(std::memory_order_relaxed)) [[unlikely]] return Result::closed;
    if (len > cfg_.slot_size_) [[unlikely]] return Result::too_large_for_slot;
    if (prod_.next_ - prod_.head_cache_ >= cfg_.capacity_) [[unlikely]] {
        Result r = make_room_fixed(wait);
        if (r != Result::ok) return r;
    }
    *where = slot_at(prod_.pos_) + kHeader;
    return Result::ok;
}

inline void SpscRing::end_fixed(std::size_t len) noexcept {
    std::size_t p = prod_.pos_;
    // The length sits next to the payload: one cache line per small record, not two.
    std::uint64_t header = len;
    std::memcpy(slot_at(p), &header, kHeader);
    prod_.pos_ = (p + 1 == cfg_.capacity_) ? 0 : p + 1;
    prod_.pushed_.store(prod_.pushed_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    publish_write(prod_.next_ + 1);
}

inline Result SpscRing::begin_var(std::size_t len, char** where, bool wait) {
    prod_.pending_ = Form::none;
    if (prod_.form_ != Form::variable) [[unlikely]] {
        if (!latch(prod_.form_, Form::variable)) return Result::wrong_form;
    }
    if (cfg_.closed_.load(std::memory_order_relaxed)) [[unlikely]] return Result::closed;
    if (len > cfg_.max_var_) [[unlikely]] return Result::too_large_for_ring;
    std::size_t stride = var_stride(len);
    if (prod_.pos_ + stride > cfg_.ring_bytes_ || prod_.next_ + stride - prod_.head_cache_ > cfg_.ring_bytes_)
        [[unlikely]] {
        Result r = make_room_var(stride, wait);
        if (r != Result::ok) return r;
    }
    *where = cfg_.base_ + prod_.pos_ + kHeader;
    return Result::ok;
}

inline void SpscRing::end_var(std::size_t len) noexcept {
    std::size_t p = prod_.pos_;
    std::uint64_t header = len;
    std::memcpy(cfg_.base_ + p, &header, kHeader);
    std::size_t stride = var_stride(len);
    prod_.pos_ = (p + stride == cfg_.ring_bytes_) ? 0 : p + stride;
    prod_.pushed_.store(prod_.pushed_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    publish_write(prod_.next_ + stride);
}

inline Result SpscRing::try_push(const void* data, std::size_t len) {
    char* where;
    Result r = begin_fixed(len, &where, false);
    if (r != Result::ok) [[unlikely]] return r;
    if (len) std::memcpy(where, data, len);
    end_fixed(len);
    return Result::ok;
}

inline Result SpscRing::push(const void* data, std::size_t len) {
    char* where;
    Result r = begin_fixed(len, &where, cfg_.block_on_full_);
    if (r != Result::ok) [[unlikely]] return r;
    if (len) std::memcpy(where, data, len);
    end_fixed(len);
    return Result::ok;
}

inline Result SpscRing::try_push_var(const void* data, std::size_t len) {
    char* where;
    Result r = begin_var(len, &where, false);
    if (r != Result::ok) [[unlikely]] return r;
    if (len) std::memcpy(where, data, len);
    end_var(len);
    return Result::ok;
}

inline Result SpscRing::push_var(const void* data, std::size_t len) {
    char* where;
    Result r = begin_var(len, &where, cfg_.block_on_full_);
    if (r != Result::ok) [[unlikely]] return r;
    if (len) std::memcpy(where, data, len);
    end_var(len);
    return Result::ok;
}

inline void SpscRing::store_head(std::uint64_t h) noexcept {
    if (!cfg_.block_on_full_) {
        // The producer never sleeps on such a queue.
        head_.value_.store(h, std::memory_order_release);
    } else if (cfg_.asymmetric_) {
        head_.value_.store(h, std::memory_order_release);
        wake_if_sleeping(prod_sleep_, true);
    } else {
        head_.value_.store(h, std::memory_order_seq_cst);
        wake_if_sleeping(prod_sleep_, false);
    }
}

inline void SpscRing::give_back() noexcept {
    cons_.holding_ = false;
    store_head(cons_.next_);
}

inline void SpscRing::release() noexcept {
    if (cons_.holding_) give_back();
}

// Hands fixed-size record h, stored in slot p, to the consumer, which holds it in place
// until it gives it back.
inline Result SpscRing::hand_out_fixed(std::uint64_t h, std::size_t p, const char** data,
                                       std::size_t* len) noexcept {
    const char* slot = slot_at(p);
    std::uint64_t header;
    std::memcpy(&header, slot, kHeader);
    *data = slot + kHeader;
    *len = static_cast<std::size_t>(header);
    cons_.next_ = h + 1;
    cons_.pos_ = (p + 1 == cfg_.capacity_) ? 0 : p + 1;
    cons_.holding_ = true;
    return Result::ok;
}

inline Result SpscRing::try_pop(const char** data, std::size_t* len) {
    if (cons_.form_ != Form::fixed) [[unlikely]] {
        if (!latch(cons_.form_, Form::fixed)) return Result::wrong_form;
    }
    if (cons_.holding_) give_back();
    if (cfg_.overwrite_) return claim_fixed(data, len);
    std::uint64_t h = cons_.next_;
    if (h >= cons_.write_cache_) [[unlikely]] {
        Result r = check_empty(h);
        if (r != Result::ok) return r;
    }
    return hand_out_fixed(h, cons_.pos_, data, len);
}

inline Result SpscRing::try_pop_var(const char** data, std::size_t* len) {
    if (cons_.form_ != Form::variable) [[unlikely]] {
        if (!latch(cons_.form_, Form::variable)) return Result::wrong_form;
    }
    if (cons_.holding_) give_back();
    if (!cfg_.overwrite_) {
        std::uint64_t h = cons_.next_;
        std::size_t p = cons_.pos_;
        if (h < cons_.write_cache_) [[likely]] {
            std::uint64_t header;
            std::memcpy(&header, cfg_.base_ + p, kHeader);
            if (header != kSkip) [[likely]] {
                std::size_t stride = var_stride(header);
                *data = cfg_.base_ + p + kHeader;
                *len = static_cast<std::size_t>(header);
                cons_.next_ = h + stride;
                cons_.pos_ = (p + stride == cfg_.ring_bytes_) ? 0 : p + stride;
                cons_.holding_ = true;
                return Result::ok;
            }
        }
    }
    return next_var(data, len);
}

}  // namespace zorva::ring
