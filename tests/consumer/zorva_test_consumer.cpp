// Test-only module: consumes zorva's native interface exactly as another package's
// module would, through <zorva/...> and the objects zorva publishes at run time.
#include <initializer_list>

#include "consumer.hpp"

namespace {

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "zorva_test_consumer", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_zorva_test_consumer(void) {
    PyObject* module = PyModule_Create(&definition);
    if (!module) return nullptr;
    for (PyMethodDef* table : {common_methods, lumbrell_methods, spsc_queue_methods, quillane_methods,
                               quillane_async_methods, quillane_stress_methods, quillane_paced_methods}) {
        if (PyModule_AddFunctions(module, table) < 0) {
            Py_DECREF(module);
            return nullptr;
        }
    }
    return module;
}
