// The frame every zorva extension module is made of: multi-phase initialisation with a
// create and an exec step, one interpreter per process, no re-initialisation, the
// version warning, registration in sys.modules and publication of native functions.
//
// Each module's process-wide state lives in the statics of this frame, which is linked
// privately into every module's shared object; hence one interpreter per process.
#pragma once

#include <Python.h>

#include <span>

namespace zorva::frame {

// One native function published in the module's __pyx_capi__ dict.
struct CapiExport {
    const char* name;
    void* address;
    // The capsule name, compared byte for byte by importers; must live for the process.
    const char* signature;
};

// A str constant built once by the exec step and kept for the life of the process.
struct StringConstant {
    const char* text;
    bool interned;
    PyObject* value = nullptr;  // owned by the frame once built
};

struct ModuleInfo {
    const char* short_name;  // "common"
    const char* full_name;   // "zorva.common"
    std::span<StringConstant> strings;
    // Empty for a module without __pyx_capi__.
    std::span<const CapiExport> exports;
    // The module's own part of exec: its types, method tables, imports and module-level
    // statements. Returns 0, or -1 with an exception set. Null for none.
    int (*populate)(PyObject* module) = nullptr;
};

// The result for PyInit_<name>: the module definition, initialised from info, which
// must outlive the process.
PyObject* init_module(const ModuleInfo& info);

// Exec's version check: a RuntimeWarning when the line (major.minor) of runtime_version, a
// Py_Version value, is not the one the module is compiled for. Throws PythonError when the
// warning is turned into an error.
void warn_on_version_mismatch(const char* full_name, unsigned long runtime_version);

// The module object of this shared library once exec succeeded (borrowed), else null.
PyObject* module_object() noexcept;
// The builtins module (borrowed), set by exec.
PyObject* builtins() noexcept;

// Imports `type_name` from `module_name` and checks that its instances are at least
// expected_size bytes (larger: RuntimeWarning). Returns a new reference or null.
PyTypeObject* import_type(const char* module_name, const char* type_name, Py_ssize_t expected_size);

}  // namespace zorva::frame

// Defines the module's entry point. `info` is a ModuleInfo with static storage.
#define ZORVA_MODULE(name, info) \
    PyMODINIT_FUNC PyInit_##name(void) { return ::zorva::frame::init_module(info); }
