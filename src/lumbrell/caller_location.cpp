// Where a log call came from, for spdlog's %s, %# and %! flags. Walks the interpreter's
// frames through the public frame API; frames of the walk stay alive (they are executing)
// and the chosen frame's code object is kept by the CallerLocation. Needs the lock, which
// also guards the line cache.
#include <cstdint>
#include <cstring>

#include "lumbrell.hpp"

namespace zorva::lumbrell {

namespace {

using frame::Ref;

PyFrameObject* as_frame(const Ref& r) { return reinterpret_cast<PyFrameObject*>(r.get()); }

Ref back_of(PyFrameObject* frame) { return Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(frame))); }

PyCodeObject* code_of(PyFrameObject* frame, Ref& keep) {
    keep = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    return reinterpret_cast<PyCodeObject*>(keep.get());
}

// UTF-8 of a str attribute of a code object, or null (never an exception left pending).
const char* utf8_or_null(PyObject* text) {
    if (!text || !PyUnicode_Check(text)) return nullptr;
    const char* data = PyUnicode_AsUTF8(text);
    if (!data) PyErr_Clear();
    return data;
}

bool is_module_level(PyFrameObject* frame) {
    Ref keep;
    PyObject* name = code_of(frame, keep)->co_name;
    // Code names are interned, so the pointer test nearly always decides.
    if (name == state.module_code_name) return true;
    if (!name || !PyUnicode_Check(name)) return true;
    return PyUnicode_GET_LENGTH(name) == 8 && PyUnicode_EqualToUTF8(name, "<module>");
}

// Whether a code object belongs to the logging package is remembered per code object;
// each entry holds its code object, so an address always means the same code.
struct PackageCacheEntry {
    Ref code;
    bool in_logging = false;
};
// Never destroyed: its references must not be released after the interpreter is gone.
PackageCacheEntry* const package_cache = new PackageCacheEntry[64];

bool is_in_logging_package(PyFrameObject* frame) {
    Ref keep;
    PyCodeObject* code = code_of(frame, keep);
    const auto key = reinterpret_cast<std::uintptr_t>(code);
    PackageCacheEntry& entry = package_cache[(key >> 4 ^ key >> 10) & 63];
    if (entry.code.get() != keep.get()) {
        const char* file = utf8_or_null(code->co_filename);
        entry.code = Ref::borrow(keep.get());
        entry.in_logging = file && std::strstr(file, "logging") && std::strstr(file, "__init__.py");
    }
    return entry.in_logging;
}

// Finding a line number scans the code's location table from its start, which costs
// more the longer the function is; a log call site is met again and again, so the
// answer is kept per (code object, instruction offset). Each entry holds its code
// object, so an address in the table always means the same code.
struct LineCacheEntry {
    Ref code;
    int offset = -1;
    int line = 0;
    const char* file = "<unknown>";
    const char* function = "<module>";
};
// Never destroyed: its references must not be released after the interpreter is gone.
LineCacheEntry* const line_cache = new LineCacheEntry[256];

void describe(PyFrameObject* frame, CallerLocation& out) {
    PyCodeObject* code = code_of(frame, out.code);
    const int offset = PyFrame_GetLasti(frame);
    const auto key = reinterpret_cast<std::uintptr_t>(code) ^ static_cast<std::uintptr_t>(offset) * 0x9E3779B1u;
    LineCacheEntry& entry = line_cache[(key ^ (key >> 8) ^ (key >> 16)) & 255];
    if (entry.code.get() != reinterpret_cast<PyObject*>(code) || entry.offset != offset) {
        entry.code = Ref::borrow(reinterpret_cast<PyObject*>(code));
        entry.offset = offset;
        entry.line = PyFrame_GetLineNumber(frame);
        entry.file = "<unknown>";
        entry.function = "<module>";
        if (const char* file = utf8_or_null(code->co_filename)) {
            const char* slash = std::strrchr(file, '/');
            entry.file = slash ? slash + 1 : file;
        }
        if (const char* function = utf8_or_null(code->co_name)) entry.function = function;
    }
    out.file = entry.file;
    out.function = entry.function;
    out.line = entry.line;
}

// From `start` outward past module-level code; null when the callers run out.
Ref skip_module_level(Ref start) {
    Ref frame = std::move(start);
    while (frame && is_module_level(as_frame(frame))) frame = back_of(as_frame(frame));
    return frame;
}

}  // namespace

void find_caller(CallerLocation& out) {
    PyFrameObject* current = PyEval_GetFrame();  // borrowed
    if (!current) return;
    Ref caller = back_of(current);
    if (!caller) caller = Ref::borrow(reinterpret_cast<PyObject*>(current));
    Ref chosen = skip_module_level(std::move(caller));
    describe(chosen ? as_frame(chosen) : current, out);
}

namespace {

// From `frame` outward past the logging package's frames, then past module-level code.
// False when no frame outside the logging package is left.
bool describe_outside_logging(Ref frame, CallerLocation& out) {
    while (frame && is_in_logging_package(as_frame(frame))) frame = back_of(as_frame(frame));
    if (!frame) return false;
    Ref first = Ref::borrow(frame.get());
    Ref chosen = skip_module_level(std::move(frame));
    // A record logged by module-level code is reported there, not inside the logging
    // package where the walk began.
    describe(chosen ? as_frame(chosen) : as_frame(first), out);
    return true;
}

}  // namespace

void find_stdlib_caller(CallerLocation& out) {
    PyFrameObject* current = PyEval_GetFrame();  // borrowed
    if (!current) return;
    if (!describe_outside_logging(back_of(current), out)) describe(current, out);
}

bool find_stdlib_caller_from_here(CallerLocation& out) {
    PyFrameObject* current = PyEval_GetFrame();  // borrowed
    return current && describe_outside_logging(Ref::borrow(reinterpret_cast<PyObject*>(current)), out);
}

}  // namespace zorva::lumbrell
