"""nuvro_agents: a framework for building and running language-model agents."""

from . import _native

__version__ = _native.__version__
