"""Every callable of the module reports its signature, and the texts around it stay as fixed."""

import inspect
import types

import pytest

import nuvro_agents._native as native
from nuvro_agents._native import ingest


def callables():
    for sub in native.__all__:
        mod = getattr(native, sub)
        if not isinstance(mod, types.ModuleType):
            continue
        for name in dict.fromkeys(getattr(mod, "__all__", [])):
            obj = getattr(mod, name)
            if isinstance(obj, type):
                if issubclass(obj, BaseException):
                    continue
                for key, value in vars(obj).items():
                    if key.startswith("__") or isinstance(value, obj):
                        continue
                    if isinstance(value, (types.MethodDescriptorType, types.ClassMethodDescriptorType,
                                          staticmethod, types.BuiltinFunctionType)):
                        yield f"{sub}.{name}.{key}", getattr(obj, key)
            elif callable(obj):
                yield f"{sub}.{name}", obj


def test_every_callable_has_a_signature_inspect_reads():
    missing = []
    for qual, fn in callables():
        try:
            inspect.signature(fn)
        except (TypeError, ValueError):
            missing.append(qual)
    assert missing == []


@pytest.mark.parametrize("fn, text", [
    (ingest.csv_loader, "(paths, text_field='text')"),
    (ingest.json_loader, "(paths, pointer=None)"),
    (ingest.semantic_splitter, "(embedder, threshold=0.75, max_chunk_chars=2000)"),
    (ingest.cached_embedder, "(embedder, kv, model_id='default')"),
    (ingest.markdown_header_splitter, "()"),
    (ingest.Loader.load, "(self, /)"),
    (ingest.Splitter.split_all, "(self, /, docs)"),
])
def test_ingest_signatures(fn, text):
    assert str(inspect.signature(fn)) == text


def test_ingest_docstrings_are_kept_or_written_where_open():
    for fn in (ingest.text_loader, ingest.markdown_loader, ingest.loader_from_factory, ingest.token_splitter,
               ingest.recursive_character_splitter, ingest.code_splitter, ingest.semantic_splitter,
               ingest.splitter_from_factory, ingest.in_memory_kv_cache, ingest.kv_cache_from_factory,
               ingest.cached_embedder, ingest.markdown_header_splitter):
        assert fn.__doc__ is None, fn.__name__
    assert ingest.Loader.load.__doc__ == "`await loader.load()` → `list[Document]`."
    assert ingest.Splitter.split.__doc__ == "Synchronous `split(doc) -> list[Document]`."
    assert ingest.Splitter.split_all.__doc__ == "`split_all(docs) -> list[Document]`."
    assert "text_field" in ingest.csv_loader.__doc__ and "pointer" in ingest.json_loader.__doc__
