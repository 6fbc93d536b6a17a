"""The channel harness from asyncio: threads, turns, replies, admin sends, listings and events."""

import asyncio
import re

import pytest

from nuvro_agents._native import callable as cl
from nuvro_agents._native import channel

MC = channel.MessageContent
UUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


def target(fn, label=None):
    return cl.Callable.from_callable(fn, label) if label else cl.Callable.from_callable(fn)


def shout(inp, ctx):
    return inp["user"].upper()


async def events_until(stream, kind, timeout=10):
    out = []
    while True:
        e = await asyncio.wait_for(stream.recv(), timeout)
        out.append(e)
        if e is None or e["kind"] == kind:
            return out


async def harness_with(peers, fn=shout, channel_id="mem"):
    h = channel.ChannelHarness()
    p = channel.InMemoryProvider(channel_id)
    await h.attach_memory(p)
    threads = [await h.open_thread(channel_id, peer, target(fn)) for peer in peers]
    return h, p, threads


def test_a_pushed_message_is_answered_stored_and_reported(arun):
    seen = []

    def record(inp, ctx):
        seen.append((inp, ctx))
        return {"text": inp["user"].upper()}

    async def main():
        h, p, (t,) = await harness_with(["alice"], record)
        s = h.events()
        p.push_inbound("alice", "p1", "hi")
        evs = await events_until(s, "message_sent")
        p.push_inbound("alice", "p2", "again")
        await events_until(s, "message_sent")
        msgs = await h.list_messages("mem#alice", 0)
        return evs, msgs, t.snapshot()

    evs, msgs, snap = arun(main())
    assert [e["kind"] for e in evs] == ["message_received", "turn_started", "turn_completed", "message_sent"]
    assert list(evs[0]) == ["kind", "message_id", "peer", "summary", "thread_id"]
    assert evs[0]["summary"] == "hi" and evs[2]["output_summary"] == "HI" and evs[3]["provider_msg_id"] == "mem-0"

    first, ctx = seen[0]
    assert first == {"channel": {"id": "mem", "peer": "alice"}, "content": {"kind": "text", "text": "hi"},
                     "provider_msg_id": "p1", "thread": {"history_len": 1, "id": "mem#alice"}, "user": "hi"}
    assert list(first) == ["channel", "content", "provider_msg_id", "thread", "user"]
    assert seen[1][0]["thread"]["history_len"] == 3
    assert (ctx["tokens_remaining"], ctx["time_ms_remaining"], ctx["money_micro_usd_remaining"],
            ctx["iterations_remaining"], ctx.get("agent_id")) == (64000, 120000, 1000000, 16, None)

    assert [m["direction"] for m in msgs] == ["inbound", "outbound", "inbound", "outbound"]
    inbound, outbound = msgs[0], msgs[1]
    assert list(inbound) == ["at", "content", "direction", "id", "provider_msg_id", "thread_id"]
    assert list(outbound) == ["at", "content", "direction", "id", "idempotency_key", "provider_msg_id", "thread_id"]
    assert re.fullmatch(f"turn-{inbound['id']}-{UUID}", outbound["idempotency_key"])
    assert outbound["content"] == {"kind": "text", "text": "HI"}
    assert inbound["at"].endswith("Z")
    assert snap == {"id": "mem#alice", "channel": "mem", "peer": "alice", "target_kind": "callable",
                    "target_label": "py_callable", "history_len": 4}
    assert list(snap) == ["id", "channel", "peer", "target_kind", "target_label", "history_len"]


def test_an_async_target_is_awaited_on_the_loop_that_bound_it(arun):
    async def coro(inp, ctx):
        await asyncio.sleep(0)
        return {"output": "async " + inp["user"]}

    async def main():
        h, p, _ = await harness_with(["bob"], coro)
        s = h.events()
        p.push_inbound("bob", "p1", "yo")
        return await events_until(s, "message_sent")

    evs = arun(main())
    assert [e["kind"] for e in evs] == ["message_received", "turn_started", "turn_completed", "message_sent"]
    assert evs[2]["output_summary"] == "async yo"


def test_a_failing_target_and_an_unknown_peer_are_reported_and_nothing_is_stored_for_the_peer(arun):
    def boom(inp, ctx):
        raise ValueError("boom")

    async def main():
        h, p, _ = await harness_with(["alice"], boom)
        s = h.events()
        p.push_inbound("alice", "p1", "hi")
        failed = await events_until(s, "turn_completed")
        p.push_inbound("bob", "p2", "hi")
        unknown = await events_until(s, "error")
        stored = await h.list_messages("mem#bob", 0)
        await h.open_thread("mem", "bob", target(shout))
        p.push_inbound("bob", "p2", "hi")
        redelivered = await events_until(s, "message_sent")
        return failed, unknown, stored, redelivered

    failed, unknown, stored, redelivered = arun(main())
    assert [e["kind"] for e in failed] == ["message_received", "turn_started", "error", "turn_completed"]
    assert failed[2]["reason"] == "internal: py callable: ValueError: boom"
    assert failed[2]["thread_id"] == "mem#alice" and failed[2]["message_id"] == failed[0]["message_id"]
    assert failed[3]["output_summary"] == ""
    assert unknown == [{"kind": "error", "reason": "unknown thread: mem#bob"}]
    assert stored == []
    assert redelivered[-2]["output_summary"] == "HI"


def test_a_duplicate_gives_only_message_duplicate(arun):
    async def main():
        h, p, _ = await harness_with(["alice"])
        s = h.events()
        p.push_inbound("alice", "p1", "hi")
        await events_until(s, "message_sent")
        p.push_inbound("alice", "p1", "hi")
        dup = await events_until(s, "message_duplicate")
        return dup, await h.list_messages("mem#alice", 0)

    dup, msgs = arun(main())
    assert dup == [{"kind": "message_duplicate", "provider_msg_id": "p1", "thread_id": "mem#alice"}]
    assert len(msgs) == 2


@pytest.mark.parametrize(
    "output, reply",
    [
        ("hi", "hi"),
        ({"output": "hi"}, "hi"),
        ({"content": {"kind": "nope"}, "text": "hi"}, "hi"),
        ({"text": 5, "output": "x"}, "x"),
        ({"output": 5}, None),
        (None, None),
        (42, None),
        (["hi"], None),
        ("", None),
    ],
)
def test_replies_follow_the_output_rules(arun, output, reply):
    async def main():
        h, p, _ = await harness_with(["alice"], lambda i, c: output)
        s = h.events()
        p.push_inbound("alice", "p1", "hi")
        evs = await events_until(s, "message_sent" if reply else "turn_completed")
        return evs, await h.list_messages("mem#alice", 0)

    evs, msgs = arun(main())
    assert [e["kind"] for e in evs][:3] == ["message_received", "turn_started", "turn_completed"]
    assert evs[2]["output_summary"] == (reply or "")
    if reply:
        assert msgs[-1]["content"] == {"kind": "text", "text": reply}


def test_an_unreadable_reply_content_is_reported_before_the_turn_completes(arun):
    async def main():
        h, p, _ = await harness_with(["alice"], lambda i, c: {"content": {"kind": "TEXT"}})
        s = h.events()
        p.push_inbound("alice", "p1", "hi")
        return await events_until(s, "turn_completed")

    evs = arun(main())
    assert [e["kind"] for e in evs] == ["message_received", "turn_started", "error", "turn_completed"]
    assert evs[2]["reason"] == "reply content: unknown variant `TEXT`, expected one of `text`, `attachment`, `mixed`"


def test_admin_sends_return_the_receipt_and_refuse_with_runtime_errors(arun):
    async def main():
        h, p, _ = await harness_with(["alice"])
        s = h.events()
        receipt = await h.send("mem#alice", MC.text("admin"))
        sent = await events_until(s, "message_sent")
        errors = []
        for tid, content in [("mem#zed", MC.text("x")), ("mem#alice", MC.attachment("r", "image/png"))]:
            with pytest.raises(RuntimeError) as e:
                await h.send(tid, content)
            errors.append(e.value.args)
        return receipt, sent, errors, await h.list_messages("mem#alice", 0)

    receipt, sent, errors, msgs = arun(main())
    assert list(receipt) == ["provider_msg_id", "sent_at"]
    assert receipt["provider_msg_id"] == "mem-0"
    assert receipt["sent_at"].endswith("+00:00")
    assert sent[-1]["provider_msg_id"] == "mem-0"
    assert errors == [("unknown thread: mem#zed",), ("capability disabled on this channel: attachments",)]
    assert re.fullmatch(f"admin-{UUID}", msgs[0]["idempotency_key"])


def test_a_cancelled_admin_send_is_still_delivered(arun):
    async def main():
        h, p, _ = await harness_with(["alice"])
        s = h.events()
        task = asyncio.ensure_future(h.send("mem#alice", MC.text("late")))
        await asyncio.sleep(0)
        task.cancel()
        sent = await events_until(s, "message_sent")
        return sent, await h.list_messages("mem#alice", 0)

    sent, msgs = arun(main())
    assert sent[-1]["kind"] == "message_sent"
    assert [m["content"]["text"] for m in msgs] == ["late"]


def test_threads_open_close_and_list_with_their_live_history(arun):
    async def main():
        h = channel.ChannelHarness()
        p = channel.InMemoryProvider("mem")
        with pytest.raises(RuntimeError) as before:
            await h.open_thread("mem", "alice", target(shout))
        await h.attach_memory(p)
        s = h.events()
        first = await h.open_thread("mem", "alice", target(shout))
        p.push_inbound("alice", "p1", "hi")
        await events_until(s, "message_sent")
        second = await h.open_thread("mem", "alice", target(shout, "other"))
        listed = await h.list_threads("mem")
        snaps = first.snapshot(), second.snapshot()
        await h.close_thread("mem#alice")
        await h.close_thread("never#opened")
        closed = await events_until(s, "thread_closed"), await events_until(s, "thread_closed")
        after = await h.list_threads("mem"), await h.list_messages("mem#alice", 0)
        return before.value.args, first, listed, snaps, closed, after

    before, first, listed, snaps, closed, after = arun(main())
    assert before == ("unknown channel: mem",)
    assert repr(first) == "ThreadRef(id=mem#alice)" and first.id == "mem#alice"
    # The one answered message counts in the listing as in the snapshot, keys in the same order.
    assert [list(t.items()) for t in listed] == [[("channel", "mem"), ("history_len", 2), ("id", "mem#alice"),
                                                  ("peer", "alice"), ("target_kind", "callable")]]
    assert snaps[0] == snaps[1] and snaps[0]["history_len"] == 2 and snaps[0]["target_label"] == "other"
    assert closed[1] == [{"kind": "thread_closed", "reason": "closed", "thread_id": "never#opened"}]
    assert after == ([], [])
    assert first.snapshot()["id"] == "mem#alice"


def test_attach_detach_and_shutdown(arun):
    async def main():
        h = channel.ChannelHarness()
        assert repr(h) == "ChannelHarness(attached=[])"
        p = channel.InMemoryProvider("mem")
        s = h.events()
        await h.attach_memory(p)
        shown = repr(h)
        results = []
        for call in [lambda: h.attach_memory(p), lambda: h.attach_memory(channel.InMemoryProvider("a#b"))]:
            with pytest.raises(RuntimeError) as e:
                await call()
            results.append(e.value.args[0])
        await h.detach("mem")
        for call in [lambda: h.detach("mem"), lambda: h.attach_memory(p)]:
            with pytest.raises(RuntimeError) as e:
                await call()
            results.append(e.value.args[0])
        evs = await events_until(s, "provider_disconnected")
        channels = await h.list_channels()
        await h.shutdown()
        await h.shutdown()
        return shown, results, evs, channels

    shown, results, evs, channels = arun(main())
    assert shown == 'ChannelHarness(attached=["mem"])'
    assert results == ["duplicate channel: mem", "config error: channel id must not contain '#': a#b",
                       "unknown channel: mem", "provider error: InMemoryProvider already started"]
    assert evs == [{"channel_id": "mem", "kind": "provider_connected", "provider": "memory"},
                   {"channel_id": "mem", "kind": "provider_disconnected", "provider": "memory", "reason": "detached"}]
    assert channels == [{"capabilities": {"attachments": False, "reactions": False, "text": True,
                                          "threads_native": False, "typing": False, "voice": False},
                         "config": None, "id": "mem", "kind": "memory"}]


def test_streams_end_with_none_once_the_harness_is_gone(arun):
    async def main():
        h, p, _ = await harness_with(["alice"])
        s = h.events()
        await h.close_thread("mem#alice")
        del h
        return [await asyncio.wait_for(s.recv(), 10) for _ in range(3)]

    got = arun(main())
    assert got[0]["kind"] == "thread_closed"
    assert got[1:] == [None, None]


def test_argument_errors_come_before_any_awaitable():
    h = channel.ChannelHarness()
    with pytest.raises(TypeError, match="^argument 'target': "):
        h.open_thread("mem", "alice", shout)
    with pytest.raises(OverflowError):
        h.list_messages("t", -1)
    with pytest.raises(TypeError, match="^argument 'limit': "):
        h.list_messages("t", "2")
    with pytest.raises(TypeError, match="^argument 'provider': "):
        h.attach_memory("mem")
    with pytest.raises(TypeError, match="^argument 'content': "):
        h.send("t", "text")
    for call in (h.list_channels, lambda: h.send("t", MC.text("x"))):
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()
    for cls in (channel.ChannelEventStream, channel.ThreadRef):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()


def test_the_stream_has_only_recv_and_the_docstrings_keep_their_dashes():
    assert [n for n in dir(channel.ChannelEventStream) if not n.startswith("__")] == ["recv"]
    assert channel.ChannelHarness.send.__doc__ == "Admin send \u2014 bypasses the bound target."
    assert channel.ChannelHarness.shutdown.__doc__ == "Graceful shutdown \u2014 detaches every provider."
    assert channel.ChannelHarness.open_thread.__text_signature__ == "($self, channel_id, peer, target)"
