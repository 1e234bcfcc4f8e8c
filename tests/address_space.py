"""An address-space limit (RLIMIT_AS) on the calling process, as job schedulers set one."""

import resource


def limit_address_space(margin_bytes):
    """Limits the process to the address space it maps now plus `margin_bytes` (negative: below it)."""
    with open("/proc/self/statm") as statm:
        mapped = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + margin_bytes,) * 2)
