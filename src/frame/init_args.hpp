// Constructor arguments bound by name into a struct: one parse per constructor, by the
// interpreter's own parser, so that callers see its usual messages for a wrong count or
// keyword. Needs the interpreter lock; throws PythonError.
#pragma once

#include <Python.h>

#include <cstddef>
#include <utility>

#include "error.hpp"

namespace zorva::frame {

// One parameter: its keyword and the member of Args that receives the borrowed argument
// (left as it was when the argument is not given).
template <class Args>
struct Keyword {
    const char* name;
    PyObject* Args::*member;
};

// Parses args and kwds with `format` (one "O" per keyword, ":" and the class name last)
// into a fresh Args.
template <class Args, std::size_t N>
Args parse_init_args(PyObject* args, PyObject* kwds, const char* format, const Keyword<Args> (&keywords)[N]) {
    Args out{};
    const char* names[N + 1] = {};
    for (std::size_t i = 0; i < N; ++i) names[i] = keywords[i].name;
    const bool parsed = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(names),
                                           &(out.*(keywords[I].member))...) != 0;
    }(std::make_index_sequence<N>{});
    if (!parsed) throw PythonError{};
    return out;
}

}  // namespace zorva::frame
