// Records handed to the test consumer as a list of bytes, copied so that a native thread
// can push them without the interpreter lock.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

// The records of list (a list of bytes), or nothing with TypeError. Needs the lock.
inline std::optional<std::vector<std::string>> records_from_list(PyObject* list) {
    std::vector<std::string> records;
    records.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        char* data;
        Py_ssize_t len;
        if (PyBytes_AsStringAndSize(PyList_GET_ITEM(list, i), &data, &len) < 0) return std::nullopt;
        records.emplace_back(data, static_cast<std::size_t>(len));
    }
    return records;
}
