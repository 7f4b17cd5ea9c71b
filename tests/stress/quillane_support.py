"""What the message bridge's stress runs share."""
import pytest
import zorva.utils.quillane.quillane as quillane


class Silent:
    """Stands in for the module's logger: every setup logs its socket's buffer size."""

    def warn(self, msg):
        pass

    def debug(self, msg):
        pass


@pytest.fixture(autouse=True)
def quiet(monkeypatch):
    monkeypatch.setattr(quillane, "logger", Silent())
