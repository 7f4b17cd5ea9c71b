// The Level enumeration and the two conversions between objects and level numbers.
#include "frame/args.hpp"
#include "frame/call.hpp"
#include "frame/error.hpp"
#include "lumbrell.hpp"

namespace zorva::lumbrell {

namespace {
// Indexed by level number, so kLevelNames[3] is "WARN" and OFF is 6.
constexpr const char* kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL", "OFF"};
}  // namespace

// Only an integer conversion, so ints and Level members (an IntEnum) are both accepted, without a
// range check.
int to_level(PyObject* obj) { return frame::to_int(obj); }

// Needs the lock.
frame::Ref level_object(int level) {
    if (level < 0 || level > 6) frame::raise(PyExc_ValueError, "%d is not a valid Level", level);
    PyObject* level_enum = nullptr;
    // A result of 1 means found, 0 means missing, and -1 means error, which check turns into a
    // throw; Level is looked up on every call.
    if (frame::check(PyDict_GetItemStringRef(state.dict, "Level", &level_enum)) == 0) {
        frame::raise(PyExc_NameError, "name 'Level' is not defined");
    }
    // Takes the strong reference, so it is released on return even though attr reads through the
    // raw pointer.
    frame::Ref owned = frame::Ref::steal(level_enum);
    return frame::attr(level_enum, kLevelNames[level]);
}

// Level = IntEnum("Level", [...], module=__module__ or the module's name). Needs the lock.
void create_level_enum(PyObject* module) {
    frame::Ref enum_module = frame::check_ref(PyImport_ImportModule("enum"));
    frame::Ref int_enum = frame::check_ref(PyObject_GetAttrString(enum_module.get(), "IntEnum"));
    frame::Ref members = frame::check_ref(PyList_New(0));
    for (int i = 0; i < 7; ++i) {
        // Each member is a (name, value) pair, for example ("WARN", 3).
        frame::Ref item = frame::check_ref(Py_BuildValue("(si)", kLevelNames[i], i));
        frame::check(PyList_Append(members.get(), item.get()));
    }
    PyObject* module_name = nullptr;
    frame::check(PyDict_GetItemStringRef(state.dict, "__module__", &module_name));
    // Falls back to kModule when the state dictionary has no __module__.
    frame::Ref owned_name = module_name ? frame::Ref::steal(module_name)
                                        : frame::check_ref(PyUnicode_FromString(kModule));
    frame::Ref args = frame::check_ref(Py_BuildValue("(sO)", "Level", members.get()));
    frame::Ref kwargs = frame::check_ref(Py_BuildValue("{sO}", "module", owned_name.get()));
    frame::Ref level = frame::check_ref(PyObject_Call(int_enum.get(), args.get(), kwargs.get()));
    // PyModule_AddObjectRef does not steal the reference, so level's Ref still releases its own.
    frame::check(PyModule_AddObjectRef(module, "Level", level.get()));
}

}  // namespace zorva::lumbrell
