"""The message bridge from native producers to Python: see zorva.utils.quillane.quillane."""
