"""zorva: fast logging on spdlog and a lock-free message bridge from native code to Python."""

__version__ = "0.1.0"
