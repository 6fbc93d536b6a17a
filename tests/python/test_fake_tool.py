"""The fake command-line tools later coding-CLI tests run: found on PATH, they record what they were
given and answer as set up."""

import subprocess


def test_fake_tool_records_its_call_and_answers_as_set_up(fake_tool, tmp_path):
    lines = tmp_path / "lines.jsonl"
    lines.write_text('{"type":"a"}\n{"type":"b"}\n')
    work = tmp_path / "work"
    work.mkdir()
    tool = fake_tool("claude", stdout=lines, stderr="warned\n", code=3, read_stdin=True)
    r = subprocess.run(["claude", "-p", "two words", "--verbose"], cwd=work, input=b"typed\n",
                       capture_output=True)
    assert (r.returncode, r.stdout, r.stderr) == (3, lines.read_bytes(), b"warned\n")
    assert tool.argv(work) == ["-p", "two words", "--verbose"]
    assert tool.cwd(work) == str(work)
    assert (work / "claude.stdin").read_bytes() == b"typed\n"


def test_a_tool_installed_again_takes_the_new_set_up(fake_tool, tmp_path):
    fake_tool("codex", code=5)
    fake_tool("codex")
    assert subprocess.run(["codex"], cwd=tmp_path).returncode == 0
