// zorva.utils.quillane.quillane: the message bridge. Exec binds the outside SPSCQueue,
// creates the bridge's types and sets the module attribute `logger`.
#include "frame/error.hpp"
#include "frame/module.hpp"
#include "quillane/asyncio/async_support.hpp"
#include "quillane/notify/wake_gate.hpp"
#include "quillane/quillane.hpp"

namespace zorva::quillane {

// The one state record shared by the bridge's files through `state`; populate fills its module,
// interpreter and interned names, and the type-creating calls store their types in it
// (create_flumet_type sets `state.flumet`, for instance).
ModuleState state;

namespace {

using frame::Ref;

// Imports `name` and adds the imported module as an attribute of the same name, so `asyncio` and
// `sys` become attributes of this module; a failed import or add throws PythonError.
void import_as(PyObject* module, const char* name) {
    Ref imported = frame::check_ref(PyImport_ImportModule(name));
    frame::check(PyModule_AddObjectRef(module, name, imported.get()));
}

// The module's own part of exec. Runs once, with the lock held, from the import system.
int populate(PyObject* module) {
    // A PythonError from any step ends exec with -1 and the exception pending for the import
    // system; the steps that came before it stay done.
    return frame::guard(-1, [&] {
        state.module = module;
        state.interpreter = PyInterpreterState_Get();
        // Interned once here, so log_through's lookup of `logger` and the close calls reuse these
        // strings instead of making new ones each time.
        state.str_setup = frame::check(PyUnicode_InternFromString("setup"));
        state.str_close = frame::check(PyUnicode_InternFromString("close"));
        state.str_logger = frame::check(PyUnicode_InternFromString("logger"));
        bind_queue_type();
        choose_wake_protocol();
        create_cbuffer_view_type(module);
        create_flumet_type(module);
        create_sync_dispatcher_type(module);
        import_as(module, "asyncio");
        import_as(module, "sys");
        init_async_names();
        create_async_dispatcher_type(module);
        create_async_queue_type(module);
        create_setup_socket(module);
        // The `logger` attribute is set last. log_through reads it from the module at every call,
        // so assigning another logger from Python changes where setup_socket's warnings and debug
        // messages go.
        Ref lumbrell = frame::check_ref(PyImport_ImportModule("zorva.lumbrell"));
        Ref default_logger = frame::check_ref(PyObject_GetAttrString(lumbrell.get(), "DefaultLogger"));
        Ref logger = frame::check_ref(PyObject_CallNoArgs(default_logger.get()));
        frame::check(PyModule_AddObjectRef(module, "logger", logger.get()));
        return 0;
    });
}

// Native functions offered to other modules through the module's C-API exports, each listed by
// name with its signature constant.
const frame::CapiExport exports[] = {
    {"obj_to_cbuf", reinterpret_cast<void*>(obj_to_cbuf), kObjToCbufSignature},
    {"buf_to_cbuf", reinterpret_cast<void*>(buf_to_cbuf), kBufToCbufSignature},
    {"bytes_to_cbuf", reinterpret_cast<void*>(bytes_to_cbuf), kBytesToCbufSignature},
    {"str_to_cbuf", reinterpret_cast<void*>(str_to_cbuf), kStrToCbufSignature},
};

// The exec hook is populate. The module has no extra interned strings and exports the four
// functions above.
const frame::ModuleInfo info = {
    .short_name = "quillane",
    .full_name = "zorva.utils.quillane.quillane",
    .strings = {},
    .exports = exports,
    .populate = populate,
};

}  // namespace

}  // namespace zorva::quillane

ZORVA_MODULE(quillane, zorva::quillane::info)
