// CBufferView and the four conversions published in __pyx_capi__: how a Python object
// becomes a byte run without a copy (except bytes(obj)). Everything here needs the
// interpreter lock.
#include "frame/args.hpp"
#include "frame/error.hpp"
#include "frame/fastcall.hpp"
#include "frame/types.hpp"
#include "quillane/quillane.hpp"

namespace zorva::quillane {

namespace {

using frame::Ref;

// The cast holds only for CBufferView objects and instances of its subclasses.
CBufferViewObject* as_view(PyObject* obj) { return reinterpret_cast<CBufferViewObject*>(obj); }

// A failed load leaves nothing that could be pushed: the previous bytes may already be gone.
int fail(CBufferViewObject* self, const char* method) {
    self->data = nullptr;
    self->size = 0;
    frame::add_traceback(method, kFile);
    return -1;
}

// The caller guarantees nothing here: anything but bytes would be read as foreign memory.
bool check_bytes(PyObject* obj) {
    // PyBytes_Check also accepts subclasses of bytes.
    if (PyBytes_Check(obj)) return true;
    PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(obj)->tp_name);
    return false;
}

const char* utf8_of(PyObject* obj, std::size_t* size) {
    if (!PyUnicode_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "expected str, %.200s found", Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    Py_ssize_t length = 0;
    // The UTF-8 data is cached in the str and lives as long as the str does.
    const char* data = PyUnicode_AsUTF8AndSize(obj, &length);
    // size is written only on success, so a failing call leaves the caller's value untouched.
    if (data) *size = static_cast<std::size_t>(length);
    return data;
}

void release_view(CBufferViewObject* self) {
    // Either field being set counts as holding a view. Both are reset after release, so a repeated
    // call does nothing.
    if (self->view.obj || self->view.buf) {
        PyBuffer_Release(&self->view);
        self->view.buf = nullptr;
        self->view.obj = nullptr;
    }
}

int load_bytes(CBufferViewObject* self, PyObject* obj) {
    if (!check_bytes(obj)) return fail(self, "_load_bytes");
    // Borrows the bytes' storage without taking a reference, so data is valid only while the
    // caller keeps obj alive.
    self->data = PyBytes_AS_STRING(obj);
    self->size = static_cast<std::size_t>(PyBytes_GET_SIZE(obj));
    return 0;
}

int load_str(CBufferViewObject* self, PyObject* obj) {
    std::size_t size = 0;
    const char* data = utf8_of(obj, &size);
    if (!data) return fail(self, "_load_str");
    self->data = data;
    self->size = size;
    return 0;
}

int load_buf(CBufferViewObject* self, PyObject* obj) {
    // The previous view is released first, so reloading does not keep the earlier exporter's
    // buffer held.
    release_view(self);
    if (PyObject_GetBuffer(obj, &self->view, PyBUF_SIMPLE) < 0) {
        // Both fields are reset so that a later release_view does not release a view that was
        // never acquired.
        self->view.buf = nullptr;
        self->view.obj = nullptr;
        return fail(self, "_load_buf");
    }
    self->data = static_cast<const char*>(self->view.buf);
    self->size = static_cast<std::size_t>(self->view.len);
    return 0;
}

int load_obj(CBufferViewObject* self, PyObject* obj) {
    // The previous holder is dropped before the new conversion. The new holder keeps the converted
    // bytes alive until the next load_obj or until dealloc.
    Py_CLEAR(self->holder);
    self->holder = PyObject_Bytes(obj);
    if (!self->holder) return fail(self, "_load_obj");
    self->data = PyBytes_AS_STRING(self->holder);
    self->size = static_cast<std::size_t>(PyBytes_GET_SIZE(self->holder));
    return 0;
}

int load_auto(CBufferViewObject* self, PyObject* obj) {
    int rc;
    // bytes and str are tested before the buffer protocol, because bytes also exports a buffer but
    // is read directly, while str exports none. A bytearray goes to load_buf; the int 3 goes to
    // load_obj and becomes three zero bytes.
    if (PyBytes_Check(obj)) {
        rc = load_bytes(self, obj);
    } else if (PyUnicode_Check(obj)) {
        rc = load_str(self, obj);
    } else if (PyObject_CheckBuffer(obj)) {
        rc = load_buf(self, obj);
    } else {
        rc = load_obj(self, obj);
    }
    // The failing loader has already called fail, so this adds a second traceback entry, under
    // _load.
    return rc == 0 ? 0 : fail(self, "_load");
}

// The loader of a view whose __init__ has not run: a clear error, not a null call.
int load_uninitialised(CBufferViewObject* self, PyObject*) {
    PyErr_SetString(PyExc_RuntimeError, "CBufferView has no loader: its __init__ did not run");
    return fail(self, "_load");
}

const CBufferViewVTable vtable = {load_bytes, load_buf, load_str, load_obj, load_auto};

// Any unknown kind, such as 99, falls back to load_auto, so every msg_kind value gives the view a
// loader.
LoadFn loader_for(int kind) {
    switch (kind) {
        case kMsgBytes: return load_bytes;
        case kMsgStr: return load_str;
        case kMsgBuf: return load_buf;
        case kMsgObj: return load_obj;
        default: return load_auto;
    }
}

PyObject* view_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    CBufferViewObject* self = as_view(obj);
    // vtab and loader are set at allocation, so even a view whose __init__ never runs has a
    // loader, one that fails with a clear error.
    self->vtab = &vtable;
    self->loader = load_uninitialised;
    return obj;
}

int view_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"msg_kind", nullptr};
    PyObject* kind = nullptr;
    // Parsing happens outside guard because PyArg_ParseTupleAndKeywords reports failure by its
    // return value. to_int may throw, and guard turns that into -1.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:CBufferView", const_cast<char**>(keywords), &kind)) {
        return -1;
    }
    return frame::guard(-1, [&] {
        const int value = kind ? frame::to_int(kind) : kMsgAuto;
        as_view(obj)->msg_kind = value;
        // Calling __init__ again only picks a new loader; the held view and holder stay as they
        // were.
        as_view(obj)->loader = loader_for(value);
        return 0;
    });
}

void view_dealloc(PyObject* obj) {
    CBufferViewObject* self = as_view(obj);
    PyTypeObject* type = Py_TYPE(obj);
    // The view and holder are let go before the memory is freed. The type is decref'd last because
    // each heap-type instance holds a reference to its type.
    release_view(self);
    Py_CLEAR(self->holder);
    type->tp_free(obj);
    Py_DECREF(type);
}

PyMethodDef methods[] = {
    ZORVA_REFUSE_PICKLING,
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("CBufferView(int msg_kind=4) -> None")},
    {Py_tp_new, reinterpret_cast<void*>(view_new)},
    {Py_tp_init, reinterpret_cast<void*>(view_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(view_dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {"zorva.utils.quillane.quillane.CBufferView", sizeof(CBufferViewObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};

}  // namespace

int obj_to_cbuf(PyObject* obj, PyObject** owner, const char** data, std::size_t* size) {
    *owner = PyObject_Bytes(obj);
    if (!*owner) {
        frame::add_traceback("obj_to_cbuf", kFile);
        return -1;
    }
    *data = PyBytes_AS_STRING(*owner);
    *size = static_cast<std::size_t>(PyBytes_GET_SIZE(*owner));
    return 0;
}

// On success the caller must later call PyBuffer_Release on view; data is valid until then.
int buf_to_cbuf(PyObject* obj, Py_buffer* view, const char** data, std::size_t* size) {
    if (PyObject_GetBuffer(obj, view, PyBUF_SIMPLE) < 0) {
        frame::add_traceback("buf_to_cbuf", kFile);
        return -1;
    }
    *data = static_cast<const char*>(view->buf);
    *size = static_cast<std::size_t>(view->len);
    return 0;
}

int bytes_to_cbuf(PyObject* obj, const char** data, std::size_t* size) {
    // On success data borrows obj's storage, which stays valid while obj is alive.
    if (!check_bytes(obj)) {
        frame::add_traceback("bytes_to_cbuf", kFile);
        return -1;
    }
    *data = PyBytes_AS_STRING(obj);
    *size = static_cast<std::size_t>(PyBytes_GET_SIZE(obj));
    return 0;
}

int str_to_cbuf(PyObject* obj, const char** data, std::size_t* size) {
    // utf8_of writes size only on success.
    const char* utf8 = utf8_of(obj, size);
    if (!utf8) {
        frame::add_traceback("str_to_cbuf", kFile);
        return -1;
    }
    *data = utf8;
    return 0;
}

void create_cbuffer_view_type(PyObject* module) {
    // Publishing the vtable lets C code call the loaders directly.
    state.cbuffer_view = frame::create_type(module, spec);
    frame::publish_vtable(state.cbuffer_view, &vtable);
}

}  // namespace zorva::quillane
