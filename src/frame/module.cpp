/*
 * Implements multi-phase initialisation for one module whose ModuleInfo is stored by init_module.
 * module_create builds the module object from the import spec. module_exec fills it once with
 * builtins, string constants, the sys.modules entry, exported C functions and the populate step.
 * All state lives in one static ModuleStatics, so the module exists once per process and in one
 * interpreter; module_object() and builtins() read that state back.
 */
#include "module.hpp"

#include <cstdint>
#include <cstdio>

#include "error.hpp"
#include "ref.hpp"

namespace zorva::frame {

namespace {

// Everything a module keeps for the life of the process. Written only by the create and
// exec steps, which the import system runs with the interpreter lock held.
struct ModuleStatics {
    const ModuleInfo* info = nullptr;
    // -1 until the first create records the interpreter that loads the module.
    std::int64_t interpreter_id = -1;
    PyObject* module = nullptr;    // strong; set once exec has begun
    PyObject* dict = nullptr;      // strong
    PyObject* builtins = nullptr;  // strong
};

ModuleStatics statics;

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyObject* module_create(PyObject* spec, PyModuleDef*);
int module_exec(PyObject* module);

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    nullptr,  // m_name, filled from the module's info
    nullptr,
    0,
    no_methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

// Copies spec.<attr> into the module dict as key; a spec without the attribute is skipped.
void copy_spec_attr(PyObject* spec, PyObject* module, const char* attr, const char* key, bool skip_none) {
    PyObject* value = nullptr;
    int found = check(PyObject_GetOptionalAttrString(spec, attr, &value));
    if (!found) return;
    // Owned at once so the early return below still drops the reference.
    Ref owned = Ref::steal(value);
    if (skip_none && value == Py_None) return;
    check(PyModule_AddObjectRef(module, key, value));
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (id == -1) throw PythonError{};
        // A create from another interpreter fails with ImportError; from the same one after exec
        // it returns the existing module.
        if (statics.interpreter_id == -1) {
            statics.interpreter_id = id;
        } else if (statics.interpreter_id != id) {
            raise(PyExc_ImportError,
                  "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        }
        if (statics.module) return Py_NewRef(statics.module);

        Ref name = check_ref(PyObject_GetAttrString(spec, "name"));
        Ref module = check_ref(PyModule_NewObject(name.get()));
        copy_spec_attr(spec, module.get(), "loader", "__loader__", false);
        copy_spec_attr(spec, module.get(), "origin", "__file__", false);
        copy_spec_attr(spec, module.get(), "parent", "__package__", false);
        // skip_none leaves __path__ unset when the spec's value is None.
        copy_spec_attr(spec, module.get(), "submodule_search_locations", "__path__", true);
        return module.release();
    });
}

void build_strings(const ModuleInfo& info) {
    for (StringConstant& s : info.strings) {
        // Strings already built are kept, so a retry after a failed exec reuses them.
        if (s.value) continue;
        s.value = check(s.interned ? PyUnicode_InternFromString(s.text) : PyUnicode_FromString(s.text));
    }
}

void register_in_sys_modules(const ModuleInfo& info, PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    int present = check(PyDict_ContainsString(modules, info.full_name));
    // An entry already present is left as it is.
    if (!present) check(PyDict_SetItemString(modules, info.full_name, module));
}

void publish_exports(const ModuleInfo& info, PyObject* module) {
    if (info.exports.empty()) return;
    PyObject* table = nullptr;
    // An existing __pyx_capi__ table is extended rather than replaced; each capsule takes the
    // export's signature as its name.
    check(PyDict_GetItemStringRef(statics.dict, "__pyx_capi__", &table));
    Ref owned = Ref::steal(table);
    if (!owned) {
        owned = check_ref(PyDict_New());
        check(PyModule_AddObjectRef(module, "__pyx_capi__", owned.get()));
    }
    for (const CapiExport& e : info.exports) {
        Ref capsule = check_ref(PyCapsule_New(e.address, e.signature, nullptr));
        check(PyDict_SetItemString(owned.get(), e.name, capsule.get()));
    }
}

int module_exec(PyObject* module) {
    const ModuleInfo& info = *statics.info;
    // Exec again for the same module succeeds at once; a different module object is a second
    // initialisation and is refused.
    if (statics.module) {
        if (statics.module == module) return 0;
        PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     info.short_name);
        return -1;
    }
    // Set before the steps run, so a create during them returns this module.
    statics.module = Py_NewRef(module);
    int rc = guard(-1, [&] {
        statics.dict = Py_NewRef(check(PyModule_GetDict(module)));
        statics.builtins = check(PyImport_ImportModule("builtins"));
        check(PyModule_AddObjectRef(module, "__builtins__", statics.builtins));
        warn_on_version_mismatch(info.full_name, Py_Version);
        build_strings(info);
        register_in_sys_modules(info, module);
        publish_exports(info, module);
        if (info.populate) check(info.populate(module));
        Ref test = check_ref(PyDict_New());
        check(PyModule_AddObjectRef(module, "__test__", test.get()));
        return 0;
    });
    // On failure a traceback entry names the module and each strong reference is dropped, leaving
    // the statics as they were before exec, so the import can be tried again.
    if (rc < 0) {
        add_traceback("<module init>", info.full_name);
        Py_CLEAR(statics.dict);
        Py_CLEAR(statics.builtins);
        Py_CLEAR(statics.module);
    }
    return rc;
}

}  // namespace

// Must run before the import system calls create or exec, both of which read statics.info.
PyObject* init_module(const ModuleInfo& info) {
    statics.info = &info;
    definition.m_name = info.short_name;
    return PyModuleDef_Init(&definition);
}

void warn_on_version_mismatch(const char* full_name, unsigned long runtime_version) {
    // The module is compiled against one line's API and ABI (not the limited API): another line
    // may lay out objects differently. Patch releases and pre-releases of the same line match.
    const int major = static_cast<int>((runtime_version >> 24) & 0xff);
    const int minor = static_cast<int>((runtime_version >> 16) & 0xff);
    // The major number sits in bits 24-31 and the minor in bits 16-23, so 0x030C01F0 gives 3.12.
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
    char message[200];
    std::snprintf(message, sizeof message, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, full_name, "does not match", major, minor);
    // check() throws when warnings are turned into errors, failing the exec.
    check(PyErr_WarnEx(PyExc_RuntimeWarning, message, 1));
}

// Borrowed; null before exec and after a failed one.
PyObject* module_object() noexcept { return statics.module; }
PyObject* builtins() noexcept { return statics.builtins; }

PyTypeObject* import_type(const char* module_name, const char* type_name, Py_ssize_t expected_size) {
    return guard<PyTypeObject*>(nullptr, [&] {
        Ref module = check_ref(PyImport_ImportModule(module_name));
        Ref attr = check_ref(PyObject_GetAttrString(module.get(), type_name));
        if (!PyType_Check(attr.get())) raise(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, type_name);
        auto* type = reinterpret_cast<PyTypeObject*>(attr.get());
        Py_ssize_t item_size = type->tp_itemsize;
        // A nonzero item size counts as at least one pointer. Example: expected 32, basicsize 24
        // and itemsize 4 give 32 and pass; basicsize 40 warns; a total below 32 fails with
        // ValueError.
        if (item_size != 0 && item_size < static_cast<Py_ssize_t>(sizeof(void*))) item_size = sizeof(void*);
        const Py_ssize_t actual = type->tp_basicsize + item_size;
        constexpr const char* size_changed =
            "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got %zd from PyObject";
        if (actual < expected_size) {
            raise(PyExc_ValueError, size_changed, module_name, type_name, expected_size, actual);
        }
        if (type->tp_basicsize > expected_size) {
            check(PyErr_WarnFormat(PyExc_RuntimeWarning, 0, size_changed, module_name, type_name, expected_size,
                                   type->tp_basicsize));
        }
        return reinterpret_cast<PyTypeObject*>(attr.release());
    });
}

}  // namespace zorva::frame
