"""The sandbox submodule over the local default client: requests read at the call, one-shot runs,
persistent sandboxes and their files, the ceiling, lifecycle events and the value classes."""

import asyncio
import gc

import pytest

from nuvro_agents._native import sandbox as sb

Client, Config, Profile = sb.SandboxClient, sb.SandboxConfig, sb.SandboxProfile

UNSUPPORTED = "not supported by this backend: requested sandbox backend is not available on this harness"
LIMIT = "budget violation: max concurrent sandboxes (64) reached"


async def drain(stream, n):
    return [await stream.recv() for _ in range(n)]


# ---- requests ----------------------------------------------------------------------------------

BAD_REQUESTS = [
    ({}, "missing field `language`"),
    ({"code": "x"}, "missing field `language`"),
    ({"language": "python"}, "missing field `code`"),
    (["bash"], "invalid length 1, expected struct ExecRequest with 6 elements"),
    (["bash", "ls", [], None, {}, None, 1], "invalid length 7, expected fewer elements in array"),
    ({"language": "cobol", "code": ""}, "unknown variant `cobol`, expected one of `python`, `bash`, `js`, `rust`"),
    ({"language": "bash", "code": "", "timeout_secs": -1}, "invalid value: integer `-1`, expected u64"),
    ({"language": "bash", "code": "", "timeout_secs": 1.5}, "invalid type: floating point `1.5`, expected u64"),
    ("bash", 'invalid type: string "bash", expected struct ExecRequest'),
]


@pytest.mark.parametrize("request_value, message", BAD_REQUESTS)
def test_a_bad_request_raises_at_the_call_and_nothing_starts(arun, request_value, message):
    client = Client.local_default()

    async def main():
        stream = client.events()
        box = await client.create(Profile.FullStack)
        for call in (client.run, box.exec):
            with pytest.raises(ValueError) as err:
                call(request_value)
            assert err.value.args == (f"invalid ExecRequest: {message}",)
        # Nothing was provisioned or run: the next event is the probe's.
        await box.run("probe")
        return [e["kind"] for e in await drain(stream, 3)]

    assert arun(main()) == ["created", "exec_started", "exec_ended"]
    # Read before any loop is looked for.
    with pytest.raises(ValueError, match="^invalid ExecRequest: "):
        client.run({"language": "python"})


def test_the_json_bridge_error_passes_unchanged():
    client = Client.local_default()
    with pytest.raises(TypeError, match="bytes"):
        client.run({"language": "python", "code": b"x"})


@pytest.mark.parametrize("request_value", [
    {"language": "python", "code": "12345678", "stdin": None, "unknown": 1},
    {"language": {"python": None}, "code": "12345678"},
    ["python", "12345678"],
    ["python", "12345678", [], None, {}, None],
])
def test_request_forms_that_read_alike(arun, request_value):
    result = arun(lambda: Client.local_default().run(request_value))
    assert result["stdout"] == "[mock:Python] ran 8 bytes of code with 0 dependency/-ies"


# ---- one-shot runs -----------------------------------------------------------------------------

def test_a_one_shot_run_is_a_throw_away_sandbox_reported_in_order(arun):
    client = Client.local_default()

    async def main():
        stream = client.events()
        result = await client.run({"language": "bash", "code": "ls", "dependencies": ["a", "b"],
                                   "env": {"TOKEN": "s3cr3t-value"}})
        return result, await drain(stream, 4)

    result, events = arun(main())
    assert list(result) == ["exec_id", "exit_code", "stderr", "stdout", "success", "timed_out"]
    assert result["exec_id"].startswith("exec-")
    assert (result["exit_code"], result["stderr"], result["success"], result["timed_out"]) == (0, "", True, False)
    assert result["stdout"] == "[mock:Bash] ran 2 bytes of code with 2 dependency/-ies"
    assert client.live_count() == 0

    created, started, ended, destroyed = events
    sid = created["id"]
    assert sid.startswith("sbx-")
    assert created == {"boot_ms": 0, "id": sid, "kind": "created", "profile": "full_stack"}
    assert started == {"id": sid, "kind": "exec_started", "language": "bash"}
    assert list(ended) == ["elapsed_ms", "exec_id", "exit_code", "id", "kind"]
    assert (ended["exec_id"], ended["exit_code"], ended["id"]) == (result["exec_id"], 0, sid)
    assert isinstance(ended["elapsed_ms"], int) and ended["elapsed_ms"] >= 0
    assert destroyed == {"id": sid, "kind": "destroyed"}
    assert "s3cr3t-value" not in repr(events)
    with pytest.raises(RuntimeError, match="^no such sandbox: "):
        client.attach(sid)


def test_the_mock_runs_nothing_on_the_host(arun, tmp_path):
    marker = tmp_path / "F"

    async def main():
        client = Client.local_default()
        box = await client.create(Profile.PythonOnly)
        await box.run(f"touch {marker}")
        await client.run({"language": "bash", "code": f"touch {marker}"})

    arun(main())
    assert not marker.exists()


# ---- persistent sandboxes ----------------------------------------------------------------------

def test_create_attach_exec_and_destroy(arun):
    client = Client.local_default()

    async def main():
        stream = client.events()
        box = await client.create(Profile.PythonOnly)
        assert box.id.startswith("sbx-") and repr(box) == f"Sandbox(id={box.id})"
        same = client.attach(box.id)
        assert same.id == box.id and client.live_count() == 1
        ran = await same.exec({"language": "python", "code": "print(1)"})
        assert ran["stdout"] == "[mock:Python] ran 8 bytes of code with 0 dependency/-ies"
        with pytest.raises(RuntimeError) as err:
            await box.exec({"language": "rust", "code": "x"})
        assert err.value.args == ("budget violation: profile PythonOnly cannot run language Rust",)
        await box.destroy()
        assert client.live_count() == 0
        return box, await drain(stream, 6)

    box, events = arun(main())
    assert [e["kind"] for e in events] == ["created", "exec_started", "exec_ended", "exec_started", "exec_error",
                                           "destroyed"]
    assert events[0] == {"boot_ms": 0, "id": box.id, "kind": "created", "profile": "python_only"}
    assert events[4] == {"error": "budget violation: profile PythonOnly cannot run language Rust", "id": box.id,
                         "kind": "exec_error"}
    with pytest.raises(RuntimeError) as err:
        client.attach(box.id)
    assert err.value.args == (f"no such sandbox: {box.id}",)


@pytest.mark.parametrize("config, refused", [
    (None, False), (Config(), False), (Config.local(), False), (Config.mock(), False),
    (Config.docker(), True), (Config.docker("img"), True), (Config.firecracker(), True), (Config.cluster("h:1"), True),
])
def test_selections_the_mock_cannot_serve_are_refused(arun, config, refused):
    client = Client.local_default()

    async def main():
        try:
            return await client.create(Profile.NpmOnly, config)
        except RuntimeError as e:
            return e

    out = arun(main())
    if refused:
        assert isinstance(out, RuntimeError) and out.args == (UNSUPPORTED,)
        assert client.live_count() == 0
    else:
        assert isinstance(out, sb.Sandbox) and client.live_count() == 1


@pytest.mark.parametrize("call, text", [
    (lambda b: b.exec({"language": "bash", "code": "x"}), "sandbox not found: {}"),
    (lambda b: b.run("x"), "sandbox not found: {}"),
    (lambda b: b.fork(), "sandbox not found: {}"),
    (lambda b: b.snapshot(), "sandbox not found: {}"),
    (lambda b: b.destroy(), "sandbox not found: {}"),
    (lambda b: b.read_file("a"), "sandbox not found"),
    (lambda b: b.write_file("a", b"x"), "sandbox not found"),
])
def test_a_stale_handle_names_what_is_gone(arun, call, text):
    client = Client.local_default()

    async def main():
        box = await client.create(Profile.PythonOnly)
        await box.destroy()
        with pytest.raises(RuntimeError) as err:
            await call(box)
        return box.id, err.value.args

    sid, args = arun(main())
    assert args == (text.format(sid),)
    assert client.live_count() == 0


def test_fork_copies_the_files_and_sends_forked_only(arun):
    client = Client.local_default()

    async def main():
        parent = await client.create(Profile.PythonAndNpm)
        await parent.write_file("a", b"before")
        stream = client.events()
        child = await parent.fork()
        await child.write_file("a", b"child")
        await parent.write_file("b", b"parent")
        got = (await parent.read_file("a"), await child.read_file("a"))
        with pytest.raises(RuntimeError, match="^guest agent error: no such file: b$"):
            await child.read_file("b")
        snap = await parent.snapshot()
        await parent.run("still usable")
        return parent, child, got, snap, await stream.recv()

    parent, child, got, snap, forked = arun(main())
    assert got == (b"before", b"child")
    assert child.id != parent.id and client.live_count() == 2
    assert snap.startswith("snap-")
    assert list(forked) == ["child", "kind", "parent", "snapshot"]
    assert (forked["kind"], forked["parent"], forked["child"]) == ("forked", parent.id, child.id)
    assert forked["snapshot"].startswith("snap-")


def test_the_ceiling_holds_64_and_one_shot_runs_bypass_it(arun):
    client = Client.local_default()

    async def main():
        results = await asyncio.gather(*[client.create(Profile.PythonOnly) for _ in range(100)],
                                       return_exceptions=True)
        made = [r for r in results if isinstance(r, sb.Sandbox)]
        refused = [r for r in results if isinstance(r, RuntimeError)]
        assert (len(made), len(refused)) == (64, 36)
        assert {r.args for r in refused} == {(LIMIT,)}
        assert client.live_count() == 64
        stream = client.events()
        with pytest.raises(RuntimeError) as err:
            await made[0].fork()
        assert err.value.args == (LIMIT,)
        await client.run({"language": "python", "code": ""})
        assert (await stream.recv())["kind"] == "created"  # the one-shot's, not a refused attempt's
        await made[0].destroy()
        assert client.live_count() == 63
        await client.create(Profile.PythonOnly)
        assert client.live_count() == 64

    arun(main())


# ---- files -------------------------------------------------------------------------------------

@pytest.mark.parametrize("data, expected", [
    (b"hi", b"hi"), (bytearray(b"\x00\xff"), b"\x00\xff"), ([104, 105], b"hi"), ((), b""),
    (bytes(range(256)) * 4096, bytes(range(256)) * 4096),
], ids=["bytes", "bytearray", "list", "empty", "1MiB"])
def test_written_bytes_read_back_unchanged(arun, data, expected):
    async def main():
        box = await Client.local_default().create(Profile.PythonOnly)
        await box.write_file("f", data)
        return await box.read_file("f")

    got = arun(main())
    assert type(got) is bytes and got == expected


@pytest.mark.parametrize("data, exc, match", [
    ("hi", TypeError, "^argument 'data': Can't extract `str` to `Vec`$"),
    ([256], OverflowError, "^out of range integral type conversion attempted$"),
    ([-1], OverflowError, "out of range"),
    (5, TypeError, "^argument 'data': "),
])
def test_write_file_refuses_what_is_not_bytes(arun, data, exc, match):
    async def main():
        box = await Client.local_default().create(Profile.PythonOnly)
        with pytest.raises(exc, match=match):
            box.write_file("f", data)

    arun(main())


def test_paths_are_keys_of_the_sandbox_not_host_files(arun):
    async def main():
        box = await Client.local_default().create(Profile.PythonOnly)
        await box.write_file("../x", b"1")
        with pytest.raises(RuntimeError) as err:
            await box.read_file("/etc/passwd")
        return await box.read_file("../x"), err.value.args

    assert arun(main()) == (b"1", ("guest agent error: no such file: /etc/passwd",))


# ---- argument checks ---------------------------------------------------------------------------

@pytest.mark.parametrize("call, name", [
    (lambda c: c.create("python_only"), "profile"),
    (lambda c: c.create(Profile.PythonOnly, "docker"), "config"),
    (lambda c: c.attach(5), "sandbox_id"),
])
def test_arguments_of_the_wrong_class_name_the_parameter(call, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        call(Client.local_default())


def test_asynchronous_methods_need_a_running_loop():
    with pytest.raises(RuntimeError, match="no running event loop"):
        Client.local_default().run({"language": "python", "code": ""})


# ---- event streams -----------------------------------------------------------------------------

def test_a_stream_sees_only_later_events_and_skips_what_it_lost(arun):
    client = Client.local_default()

    async def main():
        await client.create(Profile.PythonOnly)
        stream = client.events()
        for _ in range(70):  # 280 events, 24 more than the channel keeps
            await client.run({"language": "python", "code": ""})
        events = await drain(stream, 256)
        await client.run({"language": "bash", "code": ""})
        return events, await stream.recv()

    events, after = arun(main())
    assert events[0]["kind"] == "created" and events[0]["profile"] == "python_only"
    assert [e["kind"] for e in events[:4]] == ["created", "exec_started", "exec_ended", "destroyed"]
    assert events[-1]["kind"] == "destroyed"
    assert after["kind"] == "created" and after["profile"] == "full_stack"


def test_concurrent_recvs_take_successive_events_and_a_cancelled_one_takes_none(arun):
    client = Client.local_default()

    async def main():
        stream = client.events()
        cancelled = asyncio.ensure_future(stream.recv())
        await asyncio.sleep(0)
        cancelled.cancel()
        first = asyncio.ensure_future(stream.recv())
        second = asyncio.ensure_future(stream.recv())
        await asyncio.sleep(0)
        await client.run({"language": "js", "code": ""})
        return cancelled.cancelled(), await first, await second

    was_cancelled, first, second = arun(main())
    assert was_cancelled
    # The two take the two first events, one each (which one gets which is the workers' race).
    assert sorted([first["kind"], second["kind"]]) == ["created", "exec_started"]


def test_streams_are_independent(arun):
    client = Client.local_default()

    async def main():
        a, b = client.events(), client.events()
        await client.create(Profile.RustOnly)
        return await a.recv(), await b.recv()

    x, y = arun(main())
    assert x == y and x["profile"] == "rust_only"


def test_the_stream_ends_once_nothing_holds_the_harness(arun):
    async def main():
        client = Client.local_default()
        stream = client.events()
        box = await client.create(Profile.PythonOnly)
        pending = asyncio.ensure_future(stream.recv())
        await asyncio.sleep(0)
        assert (await pending)["kind"] == "created"
        del client
        gc.collect()
        await box.run("kept alive by the handle")
        assert (await stream.recv())["kind"] == "exec_started"
        await drain(stream, 1)
        waiting = asyncio.ensure_future(stream.recv())
        await asyncio.sleep(0)
        del box
        gc.collect()
        return await waiting, await stream.recv()

    assert arun(main()) == (None, None)


# ---- value classes -----------------------------------------------------------------------------

def test_profiles_are_singletons_equal_to_their_int_and_unordered():
    members = ["PythonOnly", "NpmOnly", "RustOnly", "PythonAndNpm", "FullStack"]
    wire = ["python_only", "npm_only", "rust_only", "python_and_npm", "full_stack"]
    for i, (name, value) in enumerate(zip(members, wire)):
        p = getattr(Profile, name)
        assert p is getattr(Profile, name)
        assert (p == i, p != i, i == p, p == i + 1, int(p), p.value) == (True, False, True, False, i, value)
        assert repr(p) == f"SandboxProfile.{name}"
    rust = Profile.RustOnly
    assert rust == Profile.RustOnly and rust != Profile.FullStack
    assert (rust == 2 ** 100, rust != 2 ** 100, rust == "RustOnly", rust == 2.0) == (False, True, False, False)
    assert rust.__eq__("x") is NotImplemented and rust.__lt__(rust) is NotImplemented
    with pytest.raises(TypeError):
        rust < Profile.FullStack
    with pytest.raises(TypeError, match="unhashable"):
        hash(rust)


@pytest.mark.parametrize("config, text", [
    (Config(), "SandboxConfig(Auto)"),
    (Config.local(), "SandboxConfig(Auto)"),
    (Config.mock(), "SandboxConfig(Mock)"),
    (Config.firecracker(), "SandboxConfig(Firecracker)"),
    (Config.docker(), "SandboxConfig(Docker { image: None })"),
    (Config.docker(None), "SandboxConfig(Docker { image: None })"),
    (Config.docker("img"), 'SandboxConfig(Docker { image: Some("img") })'),
    (Config.cluster("h:1"), 'SandboxConfig(Remote { endpoint: "h:1" })'),
    (Config.cluster('a"b\\c\n'), 'SandboxConfig(Remote { endpoint: "a\\"b\\\\c\\n" })'),
])
def test_config_representations(config, text):
    assert repr(config) == text


def test_client_representation_and_backend():
    client = Client.local_default()
    assert (repr(client), client.backend, client.live_count()) == ("SandboxClient(backend=mock)", "mock", 0)


SIGNATURES = [
    (Client.local_default, "()", "Build a client over the mock backend + best-fit scheduler. Runs\n"
                                 "cross-platform with no Docker or KVM."),
    (Client.run, "($self, request)", "Async ephemeral one-shot: run an `ExecRequest` dict in a fresh sandbox\n"
                                     "and resolve to the result dict."),
    (Client.create, "($self, profile, config=None)", "Async: provision a persistent `Sandbox` with the given "
                                                     "profile and\noptional backend config."),
    (Client.attach, "($self, sandbox_id)",
     "Build a `Sandbox` handle for an already-provisioned sandbox id (e.g. a\nper-session workspace created by the "
     "agent-sdk harness over this same\nclient). Validates the id is live in this client's registry. Pure \u2014 "
     "no\nprovisioning, no await."),
    (Client.events, "($self)", "Subscribe to the lifecycle event stream."),
    (Client.live_count, "($self)", None),  # an empty docstring reads as None
    (sb.Sandbox.exec, "($self, request)", "Async: run a full `ExecRequest` dict, resolve to a result dict."),
    (sb.Sandbox.run, "($self, command)", "Async: run a shell command (`Bash`), resolve to a result dict."),
    (sb.Sandbox.write_file, "($self, path, data)", "Async: write bytes to a file in the sandbox."),
    (sb.Sandbox.read_file, "($self, path)", "Async: read a file from the sandbox as `bytes`."),
    (sb.Sandbox.fork, "($self)", "Async: fork this sandbox into a new one (backs agent branch states)."),
    (sb.Sandbox.snapshot, "($self)", "Async: snapshot this sandbox, returning the snapshot id."),
    (sb.Sandbox.destroy, "($self)", "Async: destroy and de-register this sandbox."),
    (Config.local, "()", "Pick the most secure locally-available backend."),
    (Config.mock, "()", "Force the deterministic in-memory mock backend."),
    (Config.docker, "(image=None)", '"Insecure dev mode" Docker backend, optionally with a specific image.'),
    (Config.firecracker, "()", "Local Firecracker (Linux + KVM) backend."),
    (Config.cluster, "(endpoint)", "Tier-3 cluster: route through the gRPC control plane at `endpoint`."),
    (sb.SandboxEventStream.recv, "($self)", "Async `recv()` \u2192 dict, or `None` once the stream closes."),
]


@pytest.mark.parametrize("fn, signature, doc", SIGNATURES, ids=lambda x: getattr(x, "__qualname__", None))
def test_method_signatures_and_docstrings(fn, signature, doc):
    assert (fn.__text_signature__, fn.__doc__) == (signature, doc)


def test_attribute_docs_and_classes_without_constructors():
    assert Profile.value.__doc__ == "snake_case wire value (`python_only`, `full_stack`, \u2026)."
    assert sb.__all__[:5] == ["SandboxClient", "Sandbox", "SandboxConfig", "SandboxProfile", "SandboxEventStream"]
    for cls in (Client, sb.Sandbox, Profile, sb.SandboxEventStream):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
    with pytest.raises(TypeError):
        Config(1)
