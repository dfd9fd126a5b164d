# SPDX-License-Identifier: MIT
"""How the checks of verify/ read the core's source (export/core/): its atomic operations."""

import re

# An atomic operation: the receiver, then the member called, as in here().stage.load(.
ATOMIC_CALL = re.compile(r"(\w[\w().>\[\]-]*?)\.(load|store|exchange|compare_exchange_strong|"
                         r"compare_exchange_weak|fetch_\w+)\(")


def field_operation(match):
    """An ATOMIC_CALL match as FIELD.OPERATION: here().stage.load( is stage.load."""
    receiver = re.findall(r"\w+", match.group(1))
    return f"{receiver[-1]}.{match.group(2)}"
