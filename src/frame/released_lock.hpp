// Lets go of the interpreter lock for one scope and takes it back on leaving it, also when
// the scope throws. Constructed with the lock held.
#pragma once

#include <Python.h>

namespace zorva::frame {

class ReleasedLock {
public:
    ReleasedLock() noexcept : saved_(PyEval_SaveThread()) {}
    ~ReleasedLock() { PyEval_RestoreThread(saved_); }
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

private:
    PyThreadState* saved_;
};

}  // namespace zorva::frame
