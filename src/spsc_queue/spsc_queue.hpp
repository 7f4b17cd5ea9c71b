// SPSCQueue, the Python face of zorva::ring::SpscRing, laid out as <zorva/spsc_queue.hpp>
// declares it.
#pragma once

#include <Python.h>

#include <zorva/spsc_queue.hpp>

#include "spsc_ring.hpp"

namespace zorva::spsc_queue {

inline ring::SpscRing& ring_of(SPSCQueueObject* self) noexcept { return *static_cast<ring::SpscRing*>(self->ring); }

// The table every instance points to.
extern const SPSCQueueVTable vtable;

// The type's spec; the module makes the type from it at exec.
extern PyType_Spec type_spec;

}  // namespace zorva::spsc_queue
