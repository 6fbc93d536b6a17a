"""The channel submodule: message contents and the in-memory provider."""

import datetime as dt

import pytest

from nuvro_agents._native import channel

MC = channel.MessageContent


@pytest.mark.parametrize(
    "content, kind, as_text, as_dict, text",
    [
        (MC.text("abc"), "text", "abc", {"kind": "text", "text": "abc"}, 'MessageContent(Text { text: "abc" })'),
        (MC.text('q"\\\n'), "text", 'q"\\\n', {"kind": "text", "text": 'q"\\\n'},
         'MessageContent(Text { text: "q\\"\\\\\\n" })'),
        (MC.attachment("r", "image/png"), "attachment", "",
         {"kind": "attachment", "media_ref": "r", "mime": "image/png"},
         'MessageContent(Attachment { media_ref: "r", mime: "image/png", caption: None })'),
        (MC.attachment("r", "m", caption="cap"), "attachment", "cap",
         {"caption": "cap", "kind": "attachment", "media_ref": "r", "mime": "m"},
         'MessageContent(Attachment { media_ref: "r", mime: "m", caption: Some("cap") })'),
    ],
    ids=["text", "escaped", "attachment", "captioned"],
)
def test_contents_show_kind_text_dict_and_repr(content, kind, as_text, as_dict, text):
    assert content.kind == kind
    assert content.as_text == as_text
    d = content.to_dict()
    assert d == as_dict
    assert list(d) == sorted(d)
    assert repr(content) == text


def test_an_attachment_without_caption_equals_one_with_caption_none():
    two, none = MC.attachment("r", "m"), MC.attachment("r", "m", None)
    assert "caption" not in two.to_dict()
    assert (two.kind, two.as_text, two.to_dict(), repr(two)) == (none.kind, none.as_text, none.to_dict(), repr(none))


def test_as_text_is_a_property_not_a_method():
    with pytest.raises(TypeError, match="not callable"):
        MC.text("x").as_text()


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: MC.text(5), "text"),
        (lambda: MC.attachment(1, "m"), "media_ref"),
        (lambda: MC.attachment("r", "m", caption=5), "caption"),
        (lambda: channel.InMemoryProvider(None), "channel_id"),
        (lambda: channel.InMemoryProvider("c").push_inbound("p", 1, "t"), "provider_msg_id"),
    ],
)
def test_arguments_of_the_wrong_type_raise_type_errors_naming_them(call, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        call()


def test_a_lone_surrogate_raises_the_encoders_error_and_pushes_nothing():
    with pytest.raises(UnicodeEncodeError):
        MC.text("\udc80")
    p = channel.InMemoryProvider("mem")
    with pytest.raises(UnicodeEncodeError):
        p.push_inbound("alice", "p0", "bad \udc80")
    p.push_inbound("alice", "p1", "good")
    assert [m["provider_msg_id"] for m in channel._test_forward(p, 1)] == ["p1"]


def test_contents_have_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined for MessageContent$"):
        MC()


def test_pushed_messages_are_forwarded_in_order_as_text_from_channel_and_peer():
    p = channel.InMemoryProvider("support")
    assert p.channel_id == "support"
    before = dt.datetime.now(dt.timezone.utc) - dt.timedelta(seconds=1)
    for i, peer in enumerate(["u1", "u2", "u1"]):
        assert p.push_inbound(peer, f"p{i}", f"hello {i}") is None
    got = channel._test_forward(p, 3)
    assert [(m["thread_id"], m["peer"], m["provider_msg_id"]) for m in got] == [
        ("support#u1", "u1", "p0"), ("support#u2", "u2", "p1"), ("support#u1", "u1", "p2")]
    assert all(m["channel_id"] == "support" and m["raw"] is None for m in got)
    assert got[0]["content"] == {"kind": "text", "text": "hello 0"}
    at = dt.datetime.fromisoformat(got[0]["at"][:26].rstrip("Z") + "+00:00")
    assert before <= at <= dt.datetime.now(dt.timezone.utc)
    assert got[0]["at"].endswith("Z")


def test_a_push_into_a_closed_inbox_raises_and_a_second_start_fails():
    p = channel.InMemoryProvider("mem")
    assert channel._test_forward(p, 0) == []
    with pytest.raises(RuntimeError) as e:
        p.push_inbound("alice", "p1", "late")
    assert e.value.args == ("transport error: memory inbox closed",)
    with pytest.raises(RuntimeError, match="^provider error: InMemoryProvider already started$"):
        channel._test_forward(p, 0)
