import struct

import pytest

from nuvro_agents._native import errors, registry
ArtifactKind, ArtifactRecord = registry.ArtifactKind, registry.ArtifactRecord
EvalSummary, Registry = registry.EvalSummary, registry.Registry


@pytest.fixture
def reg():
    return Registry()


def test_entry_dicts_carry_the_rates_that_were_set(reg):
    reg.publish("skill", "plain", "1.0.0", {"b": 1, "a": {"d": 2, "c": 3}})
    reg.publish_gated("skill", "nobase", "1.0.0", None, 0.9)
    reg.publish_gated("skill", "base", "1.0.0", None, 0.9, 0.85)
    plain = reg.get("skill", "plain", "1.0.0")
    assert list(plain) == ["id", "version", "payload", "published_at_ms"]
    assert list(plain["payload"]) == ["a", "b"] and list(plain["payload"]["a"]) == ["c", "d"]
    assert isinstance(plain["published_at_ms"], int)
    nobase = reg.get("skill", "nobase", "1.0.0")
    assert list(nobase)[4:] == ["current_pass_rate"]
    assert nobase["current_pass_rate"] == 0.8999999761581421
    assert list(reg.get("skill", "base", "1.0.0"))[4:] == ["baseline_pass_rate", "current_pass_rate"]


def test_versions_are_exact_and_latest_uses_the_total_order(reg):
    assert reg.get("skill", "s", "1.0.0") is None
    assert reg.latest("skill", "s") is None
    assert reg.list("skill") == []
    for v in ["1.0.0", "1.0.0+build.1", "1.0.0-rc.1", "1.9.0"]:
        reg.publish("skill", "s", v, v)
    assert reg.latest("skill", "s")["version"] == "1.9.0"
    reg.publish("skill", "s", "1.10.0", "new")
    assert reg.latest("skill", "s")["payload"] == "new"
    assert reg.get("skill", "s", "1.0.0")["payload"] == "1.0.0"
    reg.publish("persona", "s", "9.0.0", "other kind")
    assert sorted(e["version"] for e in reg.list("skill")) == sorted(
        ["1.0.0", "1.0.0+build.1", "1.0.0-rc.1", "1.9.0", "1.10.0"])
    reg.publish("skill", "s", "1.0.0", "again")
    assert len(reg.list("skill")) == 5
    assert reg.get("skill", "s", "1.0.0")["payload"] == "again"


@pytest.mark.parametrize("current,baseline,tolerance,message", [
    (0.84, 0.9, 0.05, "policy denied: regression: pass_rate 0.840 < baseline 0.900 - tol 0.050"),
    (0.7, 0.9, 0.05, "policy denied: regression: pass_rate 0.700 < baseline 0.900 - tol 0.050"),
    (float("-inf"), 0.9, 0.05, "policy denied: regression: pass_rate -inf < baseline 0.900 - tol 0.050"),
    (0.5, 1e39, 0.05, "policy denied: regression: pass_rate 0.500 < baseline inf - tol 0.050"),
    (float("nan"), 0.9, 0.05, "policy denied: invalid pass rate: pass_rate nan < baseline 0.900 - tol 0.050"),
    (0.5, float("nan"), 0.05, "policy denied: invalid pass rate: pass_rate 0.500 < baseline nan - tol 0.050"),
    (0.5, 0.9, float("nan"), "policy denied: invalid pass rate: pass_rate 0.500 < baseline 0.900 - tol nan"),
    (float("nan"), None, 0.05, "policy denied: invalid pass rate: pass_rate nan"),
])
def test_gate_refusals_store_nothing(reg, current, baseline, tolerance, message):
    reg.publish("agent", "a", "1.0.0", "earlier")
    for version in ["1.0.0", "2.0.0"]:
        with pytest.raises(errors.RegistryError) as info:
            reg.publish_gated("agent", "a", version, "new", current, baseline, tolerance)
        assert info.value.args == (message,)
    assert reg.get("agent", "a", "1.0.0")["payload"] == "earlier"
    assert reg.get("agent", "a", "2.0.0") is None


@pytest.mark.parametrize("current,baseline,tolerance", [
    (0.85, 0.9, 0.05), (0.0, None, 0.05), (1e39, 0.9, 0.05), (0.9, 0.9, 0.0), (2, 1, 0),
])
def test_gate_admissions(reg, current, baseline, tolerance):
    reg.publish_gated("agent", "a", "1.0.0", [1], current, baseline, tolerance)
    entry = reg.get("agent", "a", "1.0.0")
    narrowed = struct.unpack("f", struct.pack("f", current))[0] if current < 3.5e38 else float("inf")
    assert entry["current_pass_rate"] == narrowed
    assert ("baseline_pass_rate" in entry) == (baseline is not None)


class Rate:
    def __float__(self):
        return 0.95


@pytest.mark.parametrize("call,exc,text", [
    (lambda r: r.publish("Skill", "a", "1.0.0", 1), ValueError, 'unknown artifact kind: "Skill"'),
    (lambda r: r.publish(ArtifactKind.skill(), "a", "1.0.0", 1), TypeError, "argument 'kind'"),
    (lambda r: r.publish("skill", 1, "1.0.0", 1), TypeError, "argument 'id'"),
    (lambda r: r.publish("skill", "a", "1.0", 1), ValueError, "minor"),
    (lambda r: r.publish("skill", "a", "18446744073709551616.0.0", 1), ValueError, ""),
    (lambda r: r.publish("skill", "a", "1.0.0", {1, 2}), TypeError, "set"),
    (lambda r: r.publish("skill", "a", "1.0.0", [float("nan")]), Exception, ""),
    (lambda r: r.publish("Skill", "a", "1.0", {1}), ValueError, "Skill"),
    (lambda r: r.publish_gated("skill", "a", "1.0.0", 1, "0.9"), TypeError, "current_pass_rate"),
    (lambda r: r.publish_gated("skill", "a", "1.0.0", 1, 0.9, 0.9, None), TypeError, "tolerance"),
    (lambda r: r.publish_gated("skill", "a", "1.0", 1, None), TypeError, "current_pass_rate"),
    (lambda r: r.get("skill", "a"), TypeError, ""),
    (lambda r: r.list("nope"), ValueError, 'unknown artifact kind: "nope"'),
])
def test_bad_arguments_raise_and_store_nothing(reg, call, exc, text):
    with pytest.raises(exc, match=None) as info:
        call(reg)
    assert text in str(info.value)
    assert reg.list("skill") == []


def test_rates_convert_like_float(reg):
    reg.publish_gated("skill", "a", "1.0.0", 1, Rate(), 0.9, tolerance=0)
    assert reg.get("skill", "a", "1.0.0")["current_pass_rate"] == pytest.approx(0.95)


def test_publish_async_checks_at_the_call_and_resolves_to_none(reg, arun):
    with pytest.raises(ValueError):
        reg.publish_async("Skill", "a", "1.0.0", 1)
    assert arun(lambda: reg.publish_async("skill", "a", "1.0.0", {"x": 1})) is None
    assert reg.get("skill", "a", "1.0.0")["payload"] == {"x": 1}


def test_kind_values():
    skill = ArtifactKind.skill()
    assert skill == ArtifactKind("skill") and hash(skill) == hash(ArtifactKind("skill"))
    assert hash(skill) == 2206609067086327257
    assert skill != "skill" and skill != ArtifactKind.agent()
    with pytest.raises(TypeError):
        skill < ArtifactKind.agent()
    assert repr(ArtifactKind.harness_set()) == 'ArtifactKind("harness_set")'
    names = ["tool_set", "skill", "persona", "agent", "workflow", "harness", "harness_set",
             "channel", "avatar"]
    assert [getattr(ArtifactKind, n)().name for n in names] == names
    with pytest.raises(ValueError, match='unknown artifact kind: "Skill"'):
        ArtifactKind("Skill")


def test_summary_and_record_classes():
    assert repr(EvalSummary(0.9)) == "EvalSummary(pass_rate=0.900)"
    assert EvalSummary(0.9).pass_rate == 0.8999999761581421
    with pytest.raises(TypeError, match="pass_rate"):
        EvalSummary("x")
    with pytest.raises(TypeError):
        ArtifactRecord()
    assert registry.__all__ == ["ArtifactKind", "ArtifactRecord", "EvalSummary", "Registry"]
