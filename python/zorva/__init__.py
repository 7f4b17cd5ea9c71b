"""zorva: fast logging on spdlog and a lock-free message bridge from native code to Python."""
import os as _os

__version__ = "0.1.0"

__all__ = ["__version__", "get_cmake_dir", "get_include"]

_HERE = _os.path.dirname(_os.path.abspath(__file__))


def get_include() -> str:
    """The folder of zorva's public C++ headers (<zorva/quillane.hpp> and the others)."""
    return _os.path.join(_HERE, "include")


def get_cmake_dir() -> str:
    """The folder holding zorvaConfig.cmake, for find_package(zorva) (zorva_DIR)."""
    return _os.path.join(_HERE, "share", "cmake", "zorva")
