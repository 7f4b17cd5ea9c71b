from typing import final

@final
class SPSCQueue:
    """A lock-free ring for one producer thread and one consumer thread.

    Records go in and out through the native method table (<zorva/spsc_queue.hpp>); Python
    sees the configuration, the counters and close().
    """

    def __init__(
        self,
        slot_size: int,
        capacity: int,
        overwrite: bool = False,
        zerocopy: bool = False,
        block_on_full: bool = False,
        variable_size: bool = False,
    ) -> None: ...
    @property
    def slot_size(self) -> int: ...
    @property
    def capacity(self) -> int: ...
    @property
    def overwrite(self) -> bool: ...
    @property
    def zerocopy(self) -> bool: ...
    @property
    def block_on_full(self) -> bool: ...
    @property
    def variable_size(self) -> bool: ...
    @property
    def closed(self) -> bool: ...
    @property
    def pushed(self) -> int: ...
    @property
    def dropped(self) -> int: ...
    def close(self) -> None: ...
