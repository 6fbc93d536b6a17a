"""The `state` submodule: checkpoint keys, reducers and checkpointer handles."""

import pytest

from nuvro_agents._native import state as st

REDUCERS = ["LastWriteWins", "AppendList", "AppendMessages", "MergeMap", "MaxByTimestamp"]


def test_the_submodule_lists_its_classes_then_its_functions():
    assert st.__all__ == ["CheckpointKey", "CheckpointMeta", "Snapshot", *REDUCERS, "Checkpointer",
                          "InMemoryCheckpointer", "in_memory_checkpointer", "sqlite_checkpointer",
                          "postgres_checkpointer"]


def test_checkpoint_key_fields_and_representation():
    k = st.CheckpointKey("w", 'r"1', 2**64 - 1)
    assert (k.workflow_id, k.run_id, k.super_step) == ("w", 'r"1', 2**64 - 1)
    assert repr(st.CheckpointKey("w", "r", 0)) == 'CheckpointKey(workflow="w", run="r", super_step=0)'
    assert repr(k) == 'CheckpointKey(workflow="w", run="r\\"1", super_step=18446744073709551615)'
    with pytest.raises(OverflowError):
        st.CheckpointKey("w", "r", -1)
    with pytest.raises(TypeError, match="argument 'run_id'"):
        st.CheckpointKey("w", 1, 0)


@pytest.mark.parametrize("name", REDUCERS)
def test_reducers_are_built_without_settings(name):
    cls = getattr(st, name)
    assert repr(cls()) == f"{name}()"
    with pytest.raises(TypeError):
        cls(1)


@pytest.mark.parametrize("cls", [st.CheckpointMeta, st.Snapshot, st.Checkpointer])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
        cls()


def test_in_memory_checkpointers_are_new_and_empty():
    c = st.InMemoryCheckpointer()
    assert (repr(c), c.len(), c.is_empty()) == ("InMemoryCheckpointer(len=0)", 0, True)
    assert not hasattr(c, "__len__")
    h = st.in_memory_checkpointer()
    assert type(h) is st.Checkpointer and repr(h) == "Checkpointer(handle)"


@pytest.mark.parametrize("fn, arg, text", [
    (st.sqlite_checkpointer, "/tmp/x.db",
     "sqlite_checkpointer requires building nuvro-agents-py-bindings with --features state-sqlite"),
    (st.postgres_checkpointer, "postgres://h/db",
     "postgres_checkpointer requires building nuvro-agents-py-bindings with --features state-postgres"),
])
def test_database_checkpointers_are_not_built_in(fn, arg, text):
    with pytest.raises(NotImplementedError, match=f"^{text}$"):
        fn(arg)
    with pytest.raises(TypeError):
        fn(1)
    assert "Without the feature, this\nraises `NotImplementedError`." in fn.__doc__


def test_in_memory_checkpointer_docstring():
    assert st.in_memory_checkpointer.__doc__ == (
        "In-memory checkpointer, returned as the shared `Checkpointer` dyn\n"
        "handle so it interoperates with the sqlite/postgres variants below.")
