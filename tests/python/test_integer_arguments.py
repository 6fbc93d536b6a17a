"""Every unsigned integer parameter of the module, given -1, 2**32 and 2**64 by its name.

An int outside the parameter's range is refused with OverflowError, never clamped or wrapped.
32-bit and narrower parameters refuse with "out of range integral type conversion attempted",
and an int past the signed 64-bit range with Python's own conversion text; 64-bit parameters
keep Python's own texts throughout. The speech submodules (stt, stt_harness, voice_extras)
refuse every out-of-range int with the one text, 64-bit parameters and huge ints included.
"""

import asyncio

import pytest

import nuvro_agents._native as n

core, agent, C, cache, h, I, s = n.core, n.agent, n.callable, n.cache, n.harness, n.instruction, n.strategy
p, P, m, e, ing, st, r, o, org = n.persona, n.parser, n.memory, n.embed, n.ingest, n.state, n.retriever, n.observability, n.org
host, stt, sh, vx, voice = n.host, n.stt, n.stt_harness, n.voice_extras, n.voice

OUT_OF_RANGE = "out of range integral type conversion attempted"
PAST_LONG = "Python int too large to convert to C long"
NEGATIVE_U64 = "can't convert negative int to unsigned"
PAST_U64 = "int too big to convert"

# What each rule gives for -1, 2**32 and 2**64 (None: accepted; SKIP: not tried, as 2**32 would
# make that many items).
SKIP = object()
RULES = {
    "narrow": (OUT_OF_RANGE, OUT_OF_RANGE, PAST_LONG),
    "u64": (NEGATIVE_U64, None, PAST_U64),
    "u64 count": (NEGATIVE_U64, SKIP, PAST_U64),
    "speech": (OUT_OF_RANGE, OUT_OF_RANGE, OUT_OF_RANGE),
    "speech u64": (OUT_OF_RANGE, None, OUT_OF_RANGE),
}


def _callable():
    return C.Callable.from_callable(lambda x, ctx: x)


def _ann(dim=1):
    return e.in_memory_ann_index(dim)


def _conversation():
    async def run():
        audio = stt.audio_pcm([0.25] * 4800, 16000, 1)
        return await sh.SttHarness(sh.SttHarnessSpec("h"), stt.mock_speech_to_text(text="hi"), audio).run()
    return asyncio.run(run())


def _paths(tmp_path):
    return host.AgentPaths(str(tmp_path), "a")


def _proposal(**kw):
    return host.SkillProposal("a", "s", "S", "body", **kw)


# (the routine and parameter, rule, a call giving the parameter `v` by name; `t` a temporary folder)
TABLE = [
    # core, context
    ("TokenBudget(total)", "narrow", lambda v, t: core.TokenBudget(total=v)),
    ("TokenBudget.consume(n)", "narrow", lambda v, t: core.TokenBudget(5).consume(n=v)),
    ("TokenBudget.reserve(n)", "narrow", lambda v, t: core.TokenBudget(5).reserve(n=v)),
    ("TokenBudget.release(n)", "narrow", lambda v, t: core.TokenBudget(5).release(n=v)),
    ("TokenBudget.split(n)", "narrow", lambda v, t: core.TokenBudget(5).split(n=v)),
    ("TimeBudget(milliseconds)", "u64", lambda v, t: core.TimeBudget(milliseconds=v)),
    ("TimeBudget.consume_ms(ms)", "u64", lambda v, t: core.TimeBudget(2**40).consume_ms(ms=v)),
    ("MoneyBudget.consume_micro(micro)", "u64", lambda v, t: core.MoneyBudget(1e9).consume_micro(micro=v)),
    ("IterationBudget(n)", "narrow", lambda v, t: core.IterationBudget(n=v)),
    ("MemoryChunk(estimated_tokens)", "narrow", lambda v, t: core.MemoryChunk("s", "t", 1.0, estimated_tokens=v)),
    *[(f"TokenUsage({k})", "narrow", (lambda k: lambda v, t: core.TokenUsage(**{k: v}))(k))
      for k in ("input_tokens", "output_tokens", "reasoning_tokens", "cached_tokens")],
    ("ContextFragment(estimated_tokens)", "narrow",
     lambda v, t: n.context.ContextFragment(source="s", priority=1, estimated_tokens=v, text="x")),
    # agent, callable, cache, harness
    ("AgentSpec(max_iterations)", "narrow", lambda v, t: agent.AgentSpec("a", "m", max_iterations=v)),
    ("AgentSpec(token_budget)", "narrow", lambda v, t: agent.AgentSpec("a", "m", token_budget=v)),
    ("AgentSpec(time_budget_ms)", "u64", lambda v, t: agent.AgentSpec("a", "m", time_budget_ms=v)),
    ("with_retry(max_attempts)", "narrow", lambda v, t: C.with_retry_(_callable(), max_attempts=v)),
    ("with_retry(initial_backoff_ms)", "u64", lambda v, t: C.with_retry_(_callable(), initial_backoff_ms=v)),
    ("with_retry(max_backoff_ms)", "u64", lambda v, t: C.with_retry_(_callable(), max_backoff_ms=v)),
    ("with_timeout(milliseconds)", "u64", lambda v, t: C.with_timeout_(_callable(), milliseconds=v)),
    ("CacheKey(messages_hash)", "u64", lambda v, t: cache.CacheKey("m", messages_hash=v, sampling_hash=0)),
    ("CacheKey(sampling_hash)", "u64", lambda v, t: cache.CacheKey("m", messages_hash=0, sampling_hash=v)),
    ("HarnessSpec(initial_token_budget)", "narrow", lambda v, t: h.HarnessSpec("h", "1.0.0", initial_token_budget=v)),
    ("IterationCapTermination(cap)", "u64", lambda v, t: h.IterationCapTermination(cap=v)),
    ("iteration_cap(cap)", "u64", lambda v, t: h.iteration_cap(cap=v)),
    # instruction, strategy, skill, persona, parser
    ("RenderedInstructions(estimated_tokens)", "narrow",
     lambda v, t: I.RenderedInstructions("p", estimated_tokens=v)),
    ("Example(estimated_tokens)", "narrow", lambda v, t: I.Example(estimated_tokens=v)),
    ("length_based_selector(max_tokens)", "narrow", lambda v, t: I.length_based_selector([], max_tokens=v)),
    ("semantic_similarity_selector(top_k)", "u64",
     lambda v, t: I.semantic_similarity_selector([], e.mock_embedder(2), "q", top_k=v)),
    ("SkillRef(priority)", "narrow", lambda v, t: s.SkillRef("a", "b", priority=v)),
    ("Policy(max_tokens_per_call)", "narrow", lambda v, t: s.Policy([], max_tokens_per_call=v)),
    ("Policy(max_money_micro_usd_per_call)", "u64", lambda v, t: s.Policy([], max_money_micro_usd_per_call=v)),
    ("Skill(priority)", "narrow", lambda v, t: n.skill.Skill("a", "b", "c", priority=v)),
    ("StyleSpec(verbosity)", "narrow", lambda v, t: p.StyleSpec(verbosity=v)),
    ("RenderedPersona(estimated_tokens)", "narrow", lambda v, t: p.RenderedPersona("i", estimated_tokens=v)),
    ("output_fixing_parser(max_attempts)", "narrow",
     lambda v, t: P.output_fixing_parser(P.JsonParser().to_parser(), _repair_model(), max_attempts=v)),
    ("retry_with_error_parser(max_retries)", "narrow",
     lambda v, t: P.retry_with_error_parser(P.JsonParser().to_parser(), _repair_model(), "p", max_retries=v)),
    # memory, embed, ingest, state, retriever
    ("MemoryStore.list(limit)", "u64",
     lambda v, t: m.in_memory_store().list(core.MemoryNamespace.agent("a"), limit=v)),
    ("LongStore.search(top_k)", "u64", lambda v, t: m.in_memory_long_store().search(m.Namespace([]), top_k=v)),
    ("recency_memory_strategy(limit)", "u64", lambda v, t: m.recency_memory_strategy(m.in_memory_store(), limit=v)),
    ("recency_memory_strategy(tokens_per_item)", "narrow",
     lambda v, t: m.recency_memory_strategy(m.in_memory_store(), tokens_per_item=v)),
    ("summarizing_memory_strategy(max_summary_tokens)", "narrow",
     lambda v, t: m.summarizing_memory_strategy(m.recency_memory_strategy(m.in_memory_store()),
                                                max_summary_tokens=v)),
    ("mock_embedder(dim)", "u64", lambda v, t: e.mock_embedder(dim=v)),
    ("in_memory_ann_index(dim)", "u64", lambda v, t: e.in_memory_ann_index(dim=v)),
    ("AnnIndex.upsert(id)", "u64", lambda v, t: _ann().upsert(id=v, vec=[1.0])),
    ("AnnIndex.search(top_k)", "u64", lambda v, t: _ann().search([1.0], top_k=v)),
    ("recursive_character_splitter(chunk_size)", "u64",
     lambda v, t: ing.recursive_character_splitter(chunk_size=v, overlap=0)),
    ("recursive_character_splitter(overlap)", "u64",
     lambda v, t: ing.recursive_character_splitter(chunk_size=1, overlap=v)),
    ("token_splitter(chunk_size)", "u64", lambda v, t: ing.token_splitter(chunk_size=v, overlap=0)),
    ("token_splitter(overlap)", "u64", lambda v, t: ing.token_splitter(chunk_size=1, overlap=v)),
    ("semantic_splitter(max_chunk_chars)", "u64",
     lambda v, t: ing.semantic_splitter(e.mock_embedder(2), max_chunk_chars=v)),
    ("CheckpointKey(super_step)", "u64", lambda v, t: st.CheckpointKey("w", "r", super_step=v)),
    ("vector_retriever(top_k)", "u64",
     lambda v, t: r.vector_retriever(m.in_memory_long_store(), e.mock_embedder(2), m.Namespace([]), top_k=v)),
    ("bm25_retriever(top_k)", "u64", lambda v, t: r.bm25_retriever([], top_k=v)),
    ("multi_query_retriever(n_queries)", "u64",
     lambda v, t: r.multi_query_retriever(r.bm25_retriever([]), n_queries=v, variants=["a"])),
    ("ensemble_retriever(top_k)", "u64", lambda v, t: r.ensemble_retriever([], top_k=v)),
    # observability, org
    ("emit_tool_invoked(args_hash)", "u64", lambda v, t: o.EventBus().emit_tool_invoked("t", v, 0, True)),
    ("emit_tool_invoked(elapsed_ms)", "u64", lambda v, t: o.EventBus().emit_tool_invoked("t", 0, v, True)),
    ("emit_agent_turn(input_tokens)", "narrow", lambda v, t: o.EventBus().emit_agent_turn("a", v, 0, 0)),
    ("emit_agent_turn(output_tokens)", "narrow", lambda v, t: o.EventBus().emit_agent_turn("a", 0, v, 0)),
    ("emit_agent_turn(elapsed_ms)", "u64", lambda v, t: o.EventBus().emit_agent_turn("a", 0, 0, v)),
    ("emit_agent_turn(reasoning_tokens)", "narrow",
     lambda v, t: o.EventBus().emit_agent_turn("a", 0, 0, 0, reasoning_tokens=v)),
    ("emit_agent_turn(cached_tokens)", "narrow",
     lambda v, t: o.EventBus().emit_agent_turn("a", 0, 0, 0, cached_tokens=v)),
    ("emit_workflow_step(elapsed_ms)", "u64", lambda v, t: o.EventBus().emit_workflow_step("w", "s", "k", v, True)),
    ("load_aware_router(size)", "u64 count", lambda v, t: org.load_aware_router(size=v)),
    ("swarm_loop(max_steps)", "narrow", lambda v, t: org.swarm_loop("a", [], max_steps=v)),
    # host
    ("SkillProposal(priority)", "narrow", lambda v, t: _proposal(priority=v)),
    ("scaffold_skill(priority)", "narrow", lambda v, t: host.scaffold_skill(_paths(t), "s", "S", priority=v)),
    ("promote_proposal(history_limit)", "u64",
     lambda v, t: host.promote_proposal(_paths(t), _proposal(), history_limit=v)),
    ("prune_branch(keep)", "u64", lambda v, t: host.prune_branch(_paths(t), "b", keep=v)),
    ("HookRegistry.register_builtin(timeout_ms)", "u64",
     lambda v, t: host.HookRegistry().register_builtin("log_event", "turn_start", "after", timeout_ms=v)),
    # channel
    ("ChannelHarness.list_messages(limit)", "u64", lambda v, t: n.channel.ChannelHarness().list_messages("x", limit=v)),
    # speech
    ("audio_pcm(sample_rate)", "speech", lambda v, t: stt.audio_pcm([0.0], sample_rate=v, channels=1)),
    ("audio_pcm(channels)", "speech", lambda v, t: stt.audio_pcm([0.0], sample_rate=16000, channels=v)),
    ("stt_whisper(n_threads)", "speech", lambda v, t: stt.stt_whisper("m.bin", n_threads=v)),
    ("stt_whisper(beam_size)", "speech", lambda v, t: stt.stt_whisper("m.bin", beam_size=v)),
    ("SttConversation.effective_label(speaker_id)", "speech",
     lambda v, t: _conversation().effective_label(speaker_id=v)),
    ("SttConversation.rename_speaker(speaker_id)", "speech",
     lambda v, t: _conversation().rename_speaker(speaker_id=v, label="x")),
    ("DiarizationSpan(start_ms)", "speech", lambda v, t: vx.DiarizationSpan(start_ms=v, end_ms=0, speaker_id=0)),
    ("DiarizationSpan(end_ms)", "speech", lambda v, t: vx.DiarizationSpan(start_ms=0, end_ms=v, speaker_id=0)),
    ("DiarizationSpan(speaker_id)", "speech", lambda v, t: vx.DiarizationSpan(start_ms=0, end_ms=0, speaker_id=v)),
    ("Diarizer.diarize(sample_rate)", "speech", lambda v, t: vx.mock_diarizer().diarize([0.0], sample_rate=v)),
    ("Diarizer.diarize(channels)", "speech",
     lambda v, t: vx.mock_diarizer().diarize([0.0], sample_rate=16000, channels=v)),
    ("Vad.is_speech(sample_rate)", "speech", lambda v, t: vx.energy_vad().is_speech([0.0], sample_rate=v)),
    ("mock_diarizer(n_speakers)", "speech", lambda v, t: vx.mock_diarizer(n_speakers=v)),
    ("sherpa_diarizer(num_speakers)", "speech", lambda v, t: vx.sherpa_diarizer("a", "b", num_speakers=v)),
    ("silero_vad(sample_rate)", "speech", lambda v, t: vx.silero_vad("m", sample_rate=v)),
    ("silero_vad(chunk_size)", "speech u64", lambda v, t: vx.silero_vad("m", chunk_size=v)),
    # voice
    ("VoiceMode.turn_based(silence_ms)", "narrow", lambda v, t: voice.VoiceMode.turn_based(silence_ms=v)),
]


def _repair_model():
    n.guest.register_repair_model_factory("ints", lambda: None)
    return P.repair_model_from_factory("ints")


CASES = [(name, call, value, want) for name, rule, call in TABLE
         for value, want in zip((-1, 2**32, 2**64), RULES[rule]) if want is not SKIP]


@pytest.mark.parametrize("call, value, want", [c[1:] for c in CASES],
                         ids=[f"{c[0]}={'-1' if c[2] < 0 else '2**' + str(c[2].bit_length() - 1)}" for c in CASES])
def test_out_of_range_ints_are_refused_with_overflow_error(call, value, want, tmp_path, empty_registry):
    if want is None:
        try:
            got = call(value, tmp_path)
        except (OverflowError, TypeError) as err:
            pytest.fail(f"refused an int in range: {err!r}")
        except Exception:  # noqa: BLE001 - what the call does past its arguments is not under test
            return
        if asyncio.iscoroutine(got):
            got.close()
        return
    with pytest.raises(OverflowError) as info:
        call(value, tmp_path)
    assert str(info.value) == want
