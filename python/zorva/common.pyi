# zorva.common defines no Python-level names: its one function, is_power_of_two, is exported
# to native modules through __pyx_capi__ (<zorva/common.hpp>).
from typing import Any

__pyx_capi__: dict[str, Any]
