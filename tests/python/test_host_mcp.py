"""MCP server descriptions: the two description classes, loading the mcp folder, and the bridge
whose calls go to an installed mock handler."""

import gc
import os
import weakref

import pytest

import nuvro_agents._native as n

host = n.host

STUB = "mcp error: M8 ships only a stub transport \u2014 no mock handler installed for `{}` (call={})"


def error_text(fn, *args):
    with pytest.raises(RuntimeError) as e:
        fn(*args)
    return e.value.args[0]


@pytest.fixture
def mcp(tmp_path):
    d = tmp_path / "mcp"
    d.mkdir()
    return d


@pytest.fixture
def bridge():
    return host.McpBridge(host.MCPServerConfig("fs", "npx server"))


# ---- description classes ---------------------------------------------------------------------

def test_tool_spec_defaults_and_fresh_schema_copies():
    t = host.MCPToolSpec("read")
    assert (t.name, t.description, t.schema) == ("read", "", None)
    s = host.MCPToolSpec("read", "reads", {"type": "object", "props": [1]})
    assert s.schema == {"props": [1], "type": "object"} and s.schema is not s.schema
    with pytest.raises(TypeError, match="not JSON serializable"):
        host.MCPToolSpec("x", schema=object())


def test_server_config_command_is_a_str_or_a_sequence_of_str():
    c = host.MCPServerConfig("fs", "npx -y server")
    assert (c.id, c.command, c.env, c.tools) == ("fs", "npx -y server", {}, [])
    assert host.MCPServerConfig("fs", ["npx", "-y", "server"]).command == "npx -y server"
    assert host.MCPServerConfig("fs", ()).command == ""


def test_server_config_env_comes_back_sorted_and_tools_as_copies():
    tools = [host.MCPToolSpec("b"), host.MCPToolSpec("a", "d")]
    c = host.MCPServerConfig("fs", "x", env={"Z": "1", "A": "2"}, tools=tools)
    assert list(c.env.items()) == [("A", "2"), ("Z", "1")]
    assert [(t.name, t.description) for t in c.tools] == [("b", ""), ("a", "d")]
    assert c.tools[0] is not tools[0]


@pytest.mark.parametrize("kwargs, message", [
    ({"env": [1]}, "argument 'env': 'list' object cannot be converted to 'PyDict'"),
    ({"env": {1: "a"}}, "argument 'env': 'int' object cannot be converted to 'PyString'"),
    ({"env": {"a": 1}}, "argument 'env': 'int' object cannot be converted to 'PyString'"),
    ({"tools": "x"}, "argument 'tools': Can't extract `str` to `Vec`"),
    ({"tools": 3}, "argument 'tools': 'int' object cannot be converted to 'Sequence'"),
    ({"tools": [1]}, "argument 'tools': 'int' object cannot be converted to 'MCPToolSpec'"),
    ({"command": 3}, "argument 'command': 'int' object cannot be converted to 'Sequence'"),
    ({"command": ["a", 1]}, "argument 'command': 'int' object cannot be converted to 'PyString'"),
    ({"id": 3}, "argument 'id': 'int' object cannot be converted to 'PyString'"),
])
def test_server_config_arguments_are_checked(kwargs, message):
    args = {"id": "x", "command": "c", **kwargs}
    with pytest.raises(TypeError) as e:
        host.MCPServerConfig(**args)
    assert e.value.args == (message,)


# ---- loading ---------------------------------------------------------------------------------

def test_a_missing_folder_or_a_file_in_its_place_gives_no_servers(tmp_path):
    assert host.load_mcp_servers(tmp_path / "mcp") == []
    (tmp_path / "mcp").write_text("id: x\n")
    assert host.load_mcp_servers(str(tmp_path / "mcp")) == []


def test_only_yaml_and_yml_files_directly_in_the_folder_are_read_sorted_by_id(mcp):
    (mcp / "b.yaml").write_text(
        "id: b\ncommand: [npx, 42]\nenv: {K: 1, K: two, L: ''}\ntools:\n  - name: t\n"
        "  - name: u\n    description: 7\n    schema: {type: object, n: [1, 2.5, null]}\nextra: [ignored]\n")
    (mcp / "a.yml").write_text("id: a\ncommand:\n")
    (mcp / "0.yaml").write_text("id: ab\ncommand: [second]\n")
    for name in ("c.json", "notes.md", ".yaml", "x.YAML"):
        (mcp / name).write_text("id: [broken")
    (mcp / "sub").mkdir()
    (mcp / "sub" / "s.yaml").write_text("id: [broken")
    servers = host.load_mcp_servers(mcp)
    assert [(s.id, s.command, s.env) for s in servers] == [
        ("a", "", {}), ("ab", "second", {}), ("b", "npx 42", {"K": "two", "L": ""})]
    assert [(t.name, t.description, t.schema) for t in servers[2].tools] == [
        ("t", "", None), ("u", "7", {"n": [1, 2.5, None], "type": "object"})]


def test_a_null_where_text_is_expected_is_the_text_written(mcp):
    (mcp / "n.yaml").write_text("id: null\ncommand: [~, x, '']\nenv: {K: , L: NULL}\ntools: [{name: Null, description: ~}]\n")
    [c] = host.load_mcp_servers(mcp)
    assert (c.id, c.command, c.env) == ("null", "~ x ", {"K": "", "L": "NULL"})
    assert [(t.name, t.description) for t in c.tools] == [("Null", "~")]


@pytest.mark.parametrize("text, message", [
    ("id: z\n", "missing field `command`"),
    ("command: []\n", "missing field `id`"),
    ("", "EOF while parsing a value"),
    ("id: z\ncommand: []\n---\nid: y\n", "more than one document is not supported"),
    ("id: z\ncommand: npx\n", "expected a sequence"),
    ("id: z\ncommand: []\ntools: 3\n", "expected a sequence"),
    ("id: z\ncommand: []\nenv: [1]\n", "expected a map"),
    ("id: z\ncommand: []\ntools: [{description: x}]\n", "missing field `name`"),
    ("id: z\ncommand: []\ntools: [1]\n", "expected struct MCPToolSpec"),
    ("- 1\n", "expected struct MCPServerConfig"),
    ("id: z\nid: y\ncommand: []\n", "duplicate field `id`"),
])
def test_the_first_bad_file_ends_the_load_with_a_yaml_error(mcp, text, message):
    (mcp / "good.yaml").write_text("id: g\ncommand: []\n")
    (mcp / "bad.yaml").write_text(text)
    e = error_text(host.load_mcp_servers, mcp)
    assert e.startswith(f"yaml error at {mcp / 'bad.yaml'}: ") and message in e


def test_an_unreadable_entry_with_a_yaml_name_is_an_io_error(mcp):
    (mcp / "dir.yaml").mkdir()
    assert host.load_mcp_servers(mcp) == []  # no regular file: passed by, as a named pipe is
    os.rmdir(mcp / "dir.yaml")
    (mcp / "latin.yaml").write_bytes(b"id: \xe9\ncommand: []\n")
    assert error_text(host.load_mcp_servers, mcp).startswith(f"io error at {mcp / 'latin.yaml'}: ")


# ---- the bridge ------------------------------------------------------------------------------

def test_the_bridge_copies_the_tools_and_refuses_other_configs():
    cfg = host.MCPServerConfig("fs", "x", tools=[host.MCPToolSpec("b"), host.MCPToolSpec("a")])
    b = host.McpBridge(cfg)
    assert [t.name for t in b.tools] == ["b", "a"] and b.tools[0] is not b.tools[0]
    with pytest.raises(TypeError, match="^argument 'config': 'dict' object cannot be converted to 'MCPServerConfig'$"):
        host.McpBridge({})


def test_without_a_handler_every_call_fails_with_the_stub_message(bridge):
    assert error_text(bridge.call, "read_file", {}) == STUB.format("fs", "read_file")
    assert error_text(bridge.call, "other", None) == STUB.format("fs", "other")


@pytest.mark.parametrize("value", [{"a": [1, 2], "b": {"c": None}}, None, [1, "x"], 2.5, "text", True])
def test_the_handler_gets_the_name_and_the_arguments_and_its_result_comes_back(bridge, value):
    seen = []

    def handler(name, args):
        seen.append((name, args))
        return args

    bridge.set_mock(handler)
    assert bridge.call("any_name", value) == value
    assert seen == [("any_name", value)]


class Failing(Exception):
    pass


async def async_handler(name, args):
    return args


def raising(name, args):
    raise Failing("nope")


@pytest.mark.parametrize("handler, text", [
    (raising, "mcp error: Failing: nope"),
    (lambda name, args: 1 / 0, "mcp error: ZeroDivisionError: division by zero"),
    (5, "mcp error: TypeError: 'int' object is not callable"),
    (lambda name: name, "mcp error: TypeError: <lambda>() takes 1 positional argument but 2 were given"),
    (lambda name, args: object(), "mcp error: TypeError: Object of type object is not JSON serializable"),
    (async_handler, "mcp error: TypeError: Object of type coroutine is not JSON serializable"),
])
def test_a_handler_failure_is_an_mcp_error_with_the_exception_display(bridge, capfd, handler, text):
    bridge.set_mock(handler)
    assert error_text(bridge.call, "t", {}) == text
    gc.collect()
    assert "never awaited" not in capfd.readouterr().err


def test_arguments_that_do_not_encode_raise_before_the_handler(bridge):
    bridge.set_mock(lambda name, args: pytest.fail("called"))
    with pytest.raises(TypeError, match="^Object of type set is not JSON serializable$"):
        bridge.call("t", {1, 2})


def test_a_later_set_mock_replaces_and_releases_the_earlier_handler(bridge):
    class Handler:
        def __init__(self, tag):
            self.tag = tag

        def __call__(self, name, args):
            return self.tag

    first = Handler("first")
    gone = weakref.ref(first)
    bridge.set_mock(first)
    assert bridge.call("t", 0) == "first"
    bridge.set_mock(Handler("second"))
    del first
    gc.collect()
    assert gone() is None
    assert bridge.call("t", 0) == "second"


def test_a_handler_may_replace_itself_and_call_the_bridge_again(bridge):
    def second(name, args):
        return ["second", name]

    def first(name, args):
        if name == "outer":
            return {"inner": bridge.call("inner", args)}
        bridge.set_mock(second)
        return "first"

    bridge.set_mock(first)
    assert bridge.call("outer", 1) == {"inner": "first"}
    assert bridge.call("t", 1) == ["second", "t"]


def test_a_handler_holding_its_bridge_is_collected_with_it():
    class Handler:
        def __call__(self, name, args):
            return None

    h = Handler()
    b = host.McpBridge(host.MCPServerConfig("fs", "x"))
    h.bridge = b
    b.set_mock(h)
    gone = weakref.ref(h)
    del h, b
    gc.collect()
    assert gone() is None
