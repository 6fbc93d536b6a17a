"""Quickstart: import the native module and list what it offers."""

import nuvro_agents
from nuvro_agents import _native as n

print(f"nuvro_agents {nuvro_agents.__version__}")
for name in n.__all__[1:]:
    sub = getattr(n, name)
    print(f"  {name:14} {len(sub.__all__):3} members")
