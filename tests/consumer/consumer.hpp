// The method tables of the test-only consumer module, one per zorva subsystem.
#pragma once

#include <Python.h>

extern PyMethodDef common_methods[];
extern PyMethodDef lumbrell_methods[];
extern PyMethodDef spsc_queue_methods[];
extern PyMethodDef quillane_methods[];
extern PyMethodDef quillane_async_methods[];
extern PyMethodDef quillane_stress_methods[];
extern PyMethodDef quillane_paced_methods[];
