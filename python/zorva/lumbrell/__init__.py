"""Logging on spdlog: see zorva.lumbrell.lumbrell."""
from .lumbrell import DefaultLogger

__all__ = ["DefaultLogger"]
