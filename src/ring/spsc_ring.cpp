#include "spsc_ring.hpp"

#include <algorithm>
#include <bit>
#include <new>
#include <stdexcept>

#include "fence.hpp"

namespace zorva::ring {
namespace {

// Far below the claim bit of the counters, and below anything the allocator serves.
constexpr std::size_t kMaxBytes = std::size_t{1} << 56;

void free_memory(char* p) { ::operator delete[](p, std::align_val_t{kCacheLine}); }

// Single writer: a plain read-modify-write is enough, readers only need a whole value.
void bump(std::atomic<std::uint64_t>& counter) noexcept {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

[[noreturn]] void too_large() {
    throw std::overflow_error("SpscRing: slot_size * capacity is too large");
}

}  // namespace

SpscRing::SpscRing(std::size_t slot_size, std::size_t capacity, Flags flags) : memory_(nullptr, free_memory) {
    if (slot_size == 0) throw std::invalid_argument("SpscRing: slot_size must be greater than 0");
    if (capacity == 0) throw std::invalid_argument("SpscRing: capacity must be greater than 0");
    if (slot_size > kMaxBytes) too_large();
    // A small slot gets a whole cache line: the producer writing the next record must not
    // take the line from under the consumer reading the previous one, which happens on
    // every record when the consumer keeps up. Larger slots only keep 8-byte alignment.
    const std::size_t stride = std::max(kCacheLine, kHeader + round8(slot_size));
    const bool scatter = stride >= kScatterMin && stride <= kScatterMax && capacity >= kScatterLanes * kScatterLanes;
    const std::size_t lane_shift = scatter ? std::countr_zero(kScatterLanes) : 0;
    // The last row may be partly used: fewer than kScatterLanes slots more than capacity.
    const std::size_t lane_slots = ((capacity - 1) >> lane_shift) + 1;
    std::size_t slot_bytes = 0;
    std::size_t ring_bytes = 0;
    if (__builtin_mul_overflow(stride, lane_slots << lane_shift, &slot_bytes) || slot_bytes > kMaxBytes) too_large();
    if (__builtin_mul_overflow(slot_size, capacity, &ring_bytes)) too_large();

    memory_.reset(static_cast<char*>(::operator new[](slot_bytes, std::align_val_t{kCacheLine})));

    cfg_.base_ = memory_.get();
    cfg_.slot_size_ = slot_size;
    cfg_.capacity_ = capacity;
    cfg_.stride_ = stride;
    cfg_.lane_shift_ = lane_shift;
    cfg_.lane_slots_ = lane_slots;
    cfg_.ring_bytes_ = round8(ring_bytes);  // <= slot_bytes
    cfg_.max_var_ = cfg_.ring_bytes_ - kHeader;
    cfg_.overwrite_ = flags.overwrite;
    cfg_.zerocopy_ = flags.zerocopy;
    cfg_.block_on_full_ = flags.block_on_full;
    cfg_.asymmetric_ = fence::asymmetric_available();
}

SpscRing::~SpscRing() = default;

bool SpscRing::latch(Form& seen, Form want) noexcept {
    Form current = Form::none;
    if (!cfg_.form_.compare_exchange_strong(current, want, std::memory_order_acq_rel, std::memory_order_acquire) &&
        current != want) {
        return false;
    }
    seen = want;
    return true;
}

// ---- producer ------------------------------------------------------------------------

Result SpscRing::make_room_fixed(bool wait) {
    for (;;) {
        std::uint64_t head = head_.value_.load(std::memory_order_acquire);
        prod_.head_cache_ = head & ~kClaimed;
        if (prod_.next_ - prod_.head_cache_ < cfg_.capacity_) return Result::ok;
        if (cfg_.overwrite_ && !(head & kClaimed)) {
            // The oldest record occupies the slot we need; it is ours to discard unless the
            // consumer claims it first, in which case the CAS fails and we look again.
            if (head_.value_.compare_exchange_strong(head, head + 1, std::memory_order_acq_rel,
                                                    std::memory_order_acquire)) {
                prod_.head_cache_ = head + 1;
                bump(prod_.dropped_);
                return Result::ok;
            }
            continue;
        }
        if (cfg_.closed_.load(std::memory_order_acquire)) return Result::closed;
        if (!wait) return Result::full;
        wait_for_room(head);
    }
}

Result SpscRing::make_room_var(std::size_t stride, bool wait) {
    const std::size_t ring = cfg_.ring_bytes_;
    for (;;) {
        std::uint64_t head = head_.value_.load(std::memory_order_acquire);
        prod_.head_cache_ = head & ~kClaimed;
        const std::size_t tail = ring - prod_.pos_;
        const bool wraps = stride > tail;
        if (prod_.next_ + (wraps ? tail : stride) - prod_.head_cache_ <= ring) {
            if (!wraps) return Result::ok;
            // Mark the tail as skipped and publish that alone: the consumer passes it and
            // gives the tail back even if the record itself has to wait for room.
            std::uint64_t marker = kSkip;
            std::memcpy(cfg_.base_ + prod_.pos_, &marker, kHeader);
            prod_.pos_ = 0;
            publish_write(prod_.next_ + tail);
            continue;
        }
        if (cfg_.overwrite_ && drop_oldest_var(head)) continue;
        if (cfg_.closed_.load(std::memory_order_acquire)) return Result::closed;
        if (!wait) return Result::full;
        wait_for_room(head);
    }
}

// True when something changed and room should be looked at again; false when nothing
// can be discarded (the consumer holds the oldest record, or nothing is stored).
bool SpscRing::drop_oldest_var(std::uint64_t head) {
    if ((head & kClaimed) || head == prod_.next_) return false;
    const std::size_t at = static_cast<std::size_t>(head % cfg_.ring_bytes_);
    // Written by this thread and never by the consumer, so reading it here is safe.
    std::uint64_t header;
    std::memcpy(&header, cfg_.base_ + at, kHeader);
    const bool record = header != kSkip;
    const std::uint64_t next = head + (record ? var_stride(static_cast<std::size_t>(header)) : cfg_.ring_bytes_ - at);
    if (head_.value_.compare_exchange_strong(head, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
        prod_.head_cache_ = next;
        if (record) bump(prod_.dropped_);
    }
    return true;
}

void SpscRing::wait_for_room(std::uint64_t seen_head) {
    wait_until(prod_sleep_, cfg_.asymmetric_, [&] {
        return head_.value_.load(std::memory_order_seq_cst) != seen_head ||
               cfg_.closed_.load(std::memory_order_seq_cst);
    });
}

Result SpscRing::reserve_checked(std::size_t len, char** where, bool wait, Form form) {
    prod_.pending_ = Form::none;
    if (!cfg_.zerocopy_) return Result::not_zerocopy;
    Result r = form == Form::fixed ? begin_fixed(len, where, wait) : begin_var(len, where, wait);
    if (r == Result::ok) {
        prod_.pending_ = form;
        prod_.reserved_ = len;
    }
    return r;
}

Result SpscRing::reserve(std::size_t len, char** where) {
    return reserve_checked(len, where, cfg_.block_on_full_, Form::fixed);
}

Result SpscRing::try_reserve(std::size_t len, char** where) { return reserve_checked(len, where, false, Form::fixed); }

Result SpscRing::reserve_var(std::size_t len, char** where) {
    return reserve_checked(len, where, cfg_.block_on_full_, Form::variable);
}

Result SpscRing::try_reserve_var(std::size_t len, char** where) {
    return reserve_checked(len, where, false, Form::variable);
}

Result SpscRing::commit(std::size_t len) {
    const Form form = prod_.pending_;
    if (form == Form::none) return Result::no_reservation;
    if (len > prod_.reserved_) return Result::too_large_for_reservation;
    prod_.pending_ = Form::none;
    if (cfg_.closed_.load(std::memory_order_acquire)) return Result::closed;
    if (form == Form::fixed) {
        end_fixed(len);
    } else {
        end_var(len);
    }
    return Result::ok;
}

// ---- consumer ------------------------------------------------------------------------

Result SpscRing::check_empty(std::uint64_t h) noexcept {
    cons_.write_cache_ = write_.value_.load(std::memory_order_acquire);
    if (h < cons_.write_cache_) return Result::ok;
    if (!cfg_.closed_.load(std::memory_order_acquire)) return Result::empty;
    // Records stored before close() may have been published after the load above.
    cons_.write_cache_ = write_.value_.load(std::memory_order_acquire);
    return h < cons_.write_cache_ ? Result::ok : Result::closed;
}

// With overwrite the producer may discard the oldest record at any moment; claiming it
// first makes it the consumer's. Ok with its number in h, or why there is none now.
Result SpscRing::claim_oldest(std::uint64_t& h) noexcept {
    for (;;) {
        h = head_.value_.load(std::memory_order_acquire);
        if (h >= cons_.write_cache_) {
            Result r = check_empty(h);
            if (r != Result::ok) return r;
        }
        // Once claimed, the producer leaves the record alone; if it discarded it first,
        // the CAS fails and we take the next one.
        if (head_.value_.compare_exchange_weak(h, h | kClaimed, std::memory_order_acq_rel,
                                               std::memory_order_relaxed)) {
            return Result::ok;
        }
    }
}

Result SpscRing::claim_fixed(const char** data, std::size_t* len) {
    std::uint64_t h;
    Result r = claim_oldest(h);
    if (r != Result::ok) return r;
    const std::size_t p = h == cons_.next_ ? cons_.pos_ : static_cast<std::size_t>(h % cfg_.capacity_);
    return hand_out_fixed(h, p, data, len);
}

Result SpscRing::next_var(const char** data, std::size_t* len) {
    const std::size_t ring = cfg_.ring_bytes_;
    for (;;) {
        std::uint64_t h;
        if (cfg_.overwrite_) {
            // Claim before reading even the header: an unclaimed record may be discarded
            // and its bytes rewritten at any moment.
            Result r = claim_oldest(h);
            if (r != Result::ok) return r;
        } else {
            h = cons_.next_;
            if (h >= cons_.write_cache_) {
                Result r = check_empty(h);
                if (r != Result::ok) return r;
            }
        }
        const std::size_t p = h == cons_.next_ ? cons_.pos_ : static_cast<std::size_t>(h % ring);
        std::uint64_t header;
        std::memcpy(&header, cfg_.base_ + p, kHeader);
        if (header == kSkip) {
            cons_.next_ = h + (ring - p);
            cons_.pos_ = 0;
            // Give the tail back at once: a producer may be waiting for exactly that room.
            store_head(cons_.next_);
            continue;
        }
        const std::size_t stride = var_stride(static_cast<std::size_t>(header));
        *data = cfg_.base_ + p + kHeader;
        *len = static_cast<std::size_t>(header);
        cons_.next_ = h + stride;
        cons_.pos_ = (p + stride == ring) ? 0 : p + stride;
        cons_.holding_ = true;
        return Result::ok;
    }
}

void SpscRing::wait_for_data() {
    const std::uint64_t seen = cons_.write_cache_;
    wait_until(cons_sleep_, cfg_.asymmetric_, [&] {
        return write_.value_.load(std::memory_order_seq_cst) != seen || cfg_.closed_.load(std::memory_order_seq_cst);
    });
}

Result SpscRing::pop(const char** data, std::size_t* len) {
    for (;;) {
        Result r = try_pop(data, len);
        if (r != Result::empty) return r;
        wait_for_data();
    }
}

Result SpscRing::pop_var(const char** data, std::size_t* len) {
    for (;;) {
        Result r = try_pop_var(data, len);
        if (r != Result::empty) return r;
        wait_for_data();
    }
}

// ---- any thread ----------------------------------------------------------------------

void SpscRing::close() noexcept {
    cfg_.closed_.store(true, std::memory_order_seq_cst);
    // Unconditional: close is rare, and a sleeper that raised its flag after this store
    // sees closed_ in its re-check.
    wake(prod_sleep_);
    wake(cons_sleep_);
}

}  // namespace zorva::ring
