"""The `cache` submodule: model-turn cache records, the in-memory and semantic caches."""

import asyncio
import re

import pytest

import nuvro_agents._native as n
from nuvro_agents._native import cache as c

AgentError = n.errors.AgentError
U64_MAX = 2**64 - 1
SEMANTIC_PUT = "internal: SemanticLlmCache: use put_with_text() so the prompt text can be embedded"


def run(start):
    async def main():
        return await start()
    return asyncio.run(main())


def test_the_submodule_lists_its_classes_then_its_functions():
    assert c.__all__ == ["CacheKey", "CachedTurn", "LlmCache", "InMemoryLlmCache",
                         "semantic_llm_cache", "sqlite_llm_cache", "redis_llm_cache"]


# ---- records -----------------------------------------------------------------------------------


def test_cache_key_holds_its_fields_and_represents_the_model_quoted():
    k = c.CacheKey("m", 1, 2)
    assert (k.model, k.messages_hash, k.sampling_hash) == ("m", 1, 2)
    assert repr(k) == 'CacheKey(model="m", messages_hash=1, sampling_hash=2)'
    assert repr(c.CacheKey('a"b', 0, U64_MAX)) == \
        f'CacheKey(model="a\\"b", messages_hash=0, sampling_hash={U64_MAX})'
    assert c.CacheKey(model="", sampling_hash=0, messages_hash=0).model == ""


@pytest.mark.parametrize("bad", [-1, U64_MAX + 1])
def test_a_hash_outside_u64_raises_overflow_error(bad):
    with pytest.raises(OverflowError):
        c.CacheKey("m", bad, 0)
    with pytest.raises(OverflowError):
        c.CacheKey("m", 0, bad)


def test_cache_key_argument_errors_name_the_argument():
    with pytest.raises(TypeError, match="argument 'model'"):
        c.CacheKey(1, 1, 2)
    with pytest.raises(TypeError, match="argument 'messages_hash'"):
        c.CacheKey("m", 1.5, 2)
    with pytest.raises(TypeError):
        c.CacheKey("m", 1)


def test_cached_turn_defaults_to_zero_usage_and_never_shows_its_finish_reason():
    t = c.CachedTurn("x", finish_reason=n.core.FinishReason("stop"))
    assert repr(t) == ('CachedTurn(text="x", usage=TokenUsage { input_tokens: 0, output_tokens: 0, '
                       'reasoning_tokens: 0, cached_tokens: 0 })')
    assert not hasattr(t, "finish_reason")
    u = c.CachedTurn("y", n.core.TokenUsage(1, 2, 3, 4)).usage
    assert (u.input_tokens, u.output_tokens, u.reasoning_tokens, u.cached_tokens) == (1, 2, 3, 4)
    assert t.usage is not t.usage  # a new object on every read


@pytest.mark.parametrize("kwargs, arg", [
    ({"text": 1}, "text"),
    ({"text": "x", "usage": object()}, "usage"),
    ({"text": "x", "finish_reason": "stop"}, "finish_reason"),
])
def test_cached_turn_argument_errors_name_the_argument(kwargs, arg):
    with pytest.raises(TypeError, match=f"argument '{arg}'"):
        c.CachedTurn(**kwargs)


def test_records_compare_by_identity():
    assert c.CacheKey("m", 1, 2) != c.CacheKey("m", 1, 2)


# ---- in-memory cache -------------------------------------------------------------------------


def test_in_memory_cache_finds_a_stored_turn_under_an_equal_key_and_hands_out_copies():
    cache = c.InMemoryLlmCache()

    async def main():
        assert await cache.get(c.CacheKey("m", 1, 2)) is None
        assert await cache.put(c.CacheKey("m", 1, 2), c.CachedTurn("hi")) is None
        a = await cache.get(c.CacheKey("m", 1, 2))
        b = await cache.get(c.CacheKey("m", 1, 2))
        misses = [await cache.get(k) for k in (c.CacheKey("n", 1, 2), c.CacheKey("m", 0, 2), c.CacheKey("m", 1, 0))]
        return a, b, misses

    a, b, misses = run(main)
    assert (a.text, a.usage.input_tokens, a.usage.cached_tokens) == ("hi", 0, 0)
    assert a is not b
    assert misses == [None, None, None]


def test_a_second_put_replaces_the_turn():
    cache = c.InMemoryLlmCache()

    async def main():
        key = c.CacheKey("m", U64_MAX, 0)
        await cache.put(key, c.CachedTurn("first"))
        await cache.put(key, c.CachedTurn("second"))
        return (await cache.get(c.CacheKey("m", U64_MAX, 0))).text

    assert run(main) == "second"


def test_two_in_memory_caches_never_share_entries():
    one, two = c.InMemoryLlmCache(), c.InMemoryLlmCache()

    async def main():
        await one.put(c.CacheKey("m", 1, 2), c.CachedTurn("hi"))
        return await two.get(c.CacheKey("m", 1, 2))

    assert run(main) is None
    assert repr(one) == "InMemoryLlmCache(...)"
    with pytest.raises(TypeError):
        c.InMemoryLlmCache(1)


def test_get_and_put_check_their_arguments_before_any_awaitable_exists():
    cache = c.InMemoryLlmCache()
    with pytest.raises(TypeError, match="argument 'key': .* cannot be converted to 'CacheKey'"):
        cache.get("m")
    with pytest.raises(TypeError, match="argument 'value': .* cannot be converted to 'CachedTurn'"):
        cache.put(c.CacheKey("m", 1, 2), "hi")
    with pytest.raises(TypeError):
        cache.put(c.CacheKey("m", 1, 2))
    assert cache.get.__doc__ == "Async cache lookup. Returns `None` on miss, the cached turn on\nhit."
    assert cache.put.__text_signature__ == "($self, key, value)"


# ---- the other constructions -----------------------------------------------------------------


def test_llm_cache_has_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined for LlmCache"):
        c.LlmCache()


def test_semantic_llm_cache_takes_an_embedder_and_refuses_plain_puts():
    from nuvro_agents._native import embed
    cache = c.semantic_llm_cache(embed.mock_embedder(4), 0.9)
    assert type(cache) is c.LlmCache
    with pytest.raises(AgentError, match=re.escape(SEMANTIC_PUT)):
        run(lambda: cache.put(c.CacheKey("m", 1, 2), c.CachedTurn("t")))
    assert run(lambda: cache.get(c.CacheKey("m", 1, 2))) is None


def test_semantic_llm_cache_refuses_an_object_that_is_no_embedder():
    with pytest.raises(TypeError, match="argument 'embedder': 'object' object cannot be converted to 'Embedder'"):
        c.semantic_llm_cache(object(), 0.9)
    assert c.semantic_llm_cache.__doc__ == ("Build a `SemanticLlmCache` backed by `embedder` with cosine\n"
                                            "similarity `threshold`. Returns a dyn `LlmCache` handle.")


@pytest.mark.parametrize("fn, arg, text", [
    (c.sqlite_llm_cache, "_path", "sqlite_llm_cache: build nuvro-agents-py-bindings with the `cache-sqlite` "
                                  "feature to enable the SQLite LLM cache backend."),
    (c.redis_llm_cache, "_url", "redis_llm_cache: build nuvro-agents-py-bindings with the `cache-redis` "
                                "feature to enable the Redis LLM cache backend."),
])
def test_the_database_backed_caches_are_not_built_in(fn, arg, text):
    with pytest.raises(NotImplementedError) as e:
        fn("anything")
    assert str(e.value) == text
    with pytest.raises(TypeError, match=f"argument '{arg}'"):
        fn(1)
    with pytest.raises(TypeError):
        fn()
