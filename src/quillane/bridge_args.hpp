// The constructor arguments of the bridge classes, by name: each class's __init__ binds
// those it takes, in its own order, into one BridgeArgs. Members left null were not
// given; every class converts them (and picks its defaults) itself.
#pragma once

#include <Python.h>

#include "frame/args.hpp"
#include "frame/init_args.hpp"
#include "quillane/quillane.hpp"

namespace zorva::quillane {

struct BridgeArgs {
    PyObject* callback = nullptr;
    PyObject* loop = Py_None;
    PyObject* capacity = nullptr;
    PyObject* slot_size = nullptr;
    PyObject* zerocopy = nullptr;
    PyObject* overwrite = nullptr;
    PyObject* block_on_full = nullptr;
    PyObject* variable_size = nullptr;
    PyObject* detach = nullptr;
    PyObject* nonblocking = nullptr;
    PyObject* poll_us = nullptr;
    PyObject* batch = nullptr;
};

using Keyword = frame::Keyword<BridgeArgs>;
inline constexpr Keyword kCallback{"callback", &BridgeArgs::callback};
inline constexpr Keyword kLoop{"loop", &BridgeArgs::loop};
inline constexpr Keyword kCapacity{"capacity", &BridgeArgs::capacity};
inline constexpr Keyword kSlotSize{"slot_size", &BridgeArgs::slot_size};
inline constexpr Keyword kZerocopy{"zerocopy", &BridgeArgs::zerocopy};
inline constexpr Keyword kOverwrite{"overwrite", &BridgeArgs::overwrite};
inline constexpr Keyword kBlockOnFull{"block_on_full", &BridgeArgs::block_on_full};
inline constexpr Keyword kVariableSize{"variable_size", &BridgeArgs::variable_size};
inline constexpr Keyword kDetach{"detach", &BridgeArgs::detach};
inline constexpr Keyword kNonblocking{"nonblocking", &BridgeArgs::nonblocking};
inline constexpr Keyword kPollUs{"poll_us", &BridgeArgs::poll_us};
inline constexpr Keyword kBatch{"batch", &BridgeArgs::batch};

// The queue sizes every class but AsyncQueue (whose slots are 1024 bytes) defaults to.
inline constexpr std::size_t kDefaultCapacity = 16384;
inline constexpr std::size_t kDefaultSlotSize = 2048;

// Flumet's and SyncDispatcher's queue settings, converted in their keyword order. Needs
// the lock; throws PythonError.
inline QueueSettings queue_settings(const BridgeArgs& a) {
    const std::size_t capacity = frame::size_or(a.capacity, kDefaultCapacity);
    const std::size_t slot_size = frame::size_or(a.slot_size, kDefaultSlotSize);
    const bool zerocopy = frame::flag_or(a.zerocopy, false);
    const bool overwrite = frame::flag_or(a.overwrite, false);
    const bool block_on_full = frame::flag_or(a.block_on_full, false);
    return {slot_size, capacity, overwrite, zerocopy, block_on_full};
}

}  // namespace zorva::quillane
