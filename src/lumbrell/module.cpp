// zorva.lumbrell.lumbrell: levels, handler descriptions, colour schemes, loggers, the
// standard-library bridge and the native logger lookups.
#include "frame/error.hpp"
#include "frame/module.hpp"
#include "lumbrell.hpp"

namespace zorva::lumbrell {

ModuleState state;

namespace {

using frame::Ref;

PyObject* import_as(PyObject* module, const char* name, const char* as) {
    Ref imported = frame::check_ref(PyImport_ImportModule(name));
    frame::check(PyModule_AddObjectRef(module, as, imported.get()));
    return imported.release();
}

// The module's own part of exec, creating its names in their documented order. Runs
// once, with the lock held, from the import system.
int populate(PyObject* module) {
    return frame::guard(-1, [&] {
        state.module = module;
        state.dict = frame::check(PyModule_GetDict(module));
        state.handler_pattern = frame::check(PyUnicode_FromString(kHandlerPattern));
        state.logger_pattern = frame::check(PyUnicode_FromString(kLoggerPattern));
        const char* methods[] = {"trace", "debug", "info", "warn", "error", "critical"};
        for (int i = 0; i < 6; ++i) state.method_names[i] = frame::check(PyUnicode_InternFromString(methods[i]));
        state.module_code_name = frame::check(PyUnicode_InternFromString("<module>"));
        create_handler_types(module);
        create_color_scheme_type(module);
        create_logger_type(module);
        create_default_logger_type(module);
        create_level_enum(module);
        Ref logging = Ref::steal(import_as(module, "logging", "py_logging"));
        Ref traceback = Ref::steal(import_as(module, "traceback", "traceback"));
        create_py_log_handler(module);
        state.default_handlers = frame::check(PyList_New(0));
        create_unpickle_functions(module);
        create_flush_functions(module);
        return 0;
    });
}

const frame::ModuleInfo info = {
    .short_name = "lumbrell",
    .full_name = "zorva.lumbrell.lumbrell",
    .strings = {},
    .exports = lookup_exports,
    .populate = populate,
};

}  // namespace

}  // namespace zorva::lumbrell

ZORVA_MODULE(lumbrell, zorva::lumbrell::info)
