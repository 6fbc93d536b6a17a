"""A file that cannot be read is named in the error, whichever entry point read it."""
import pytest

from nuvro_agents._native import errors, host, ingest, stt
from nuvro_agents._native import stt_harness as sh

AgentError = errors.AgentError

# Remote engines read the file before they connect; these addresses are never reached.
BASE_URLS = {"NUVRO_AGENTS_DEEPGRAM_BASE_URL": "http://127.0.0.1:9/v1/",
             "NUVRO_AGENTS_OPENAI_BASE_URL": "http://127.0.0.1:9/v1/",
             "NUVRO_AGENTS_ASSEMBLYAI_BASE_URL": "http://127.0.0.1:9/v2/"}

# name -> (reads the path: gives a value or an awaitable, error class, text before the path)
ENTRIES = {
    "mock transcribe": (lambda p: stt.mock_speech_to_text().transcribe(stt.audio_file(p)), RuntimeError, "io: "),
    "deepgram transcribe": (lambda p: stt.stt_deepgram("literal:k").transcribe(stt.audio_file(p)), RuntimeError, "io: "),
    "openai transcribe": (lambda p: stt.stt_openai("literal:k").transcribe(stt.audio_file(p)), RuntimeError, "io: "),
    "assemblyai transcribe":
        (lambda p: stt.stt_assemblyai("literal:k").transcribe(stt.audio_file(p)), RuntimeError, "io: "),
    "speech harness run":
        (lambda p: sh.SttHarness(sh.SttHarnessSpec("h"), stt.mock_speech_to_text(), stt.audio_file(p)).run(),
         AgentError, "stt error: io: "),
    "text_loader": (lambda p: ingest.text_loader([p]).load(), AgentError, "internal: read "),
    "markdown_loader": (lambda p: ingest.markdown_loader([p]).load(), AgentError, "internal: read "),
    "csv_loader": (lambda p: ingest.csv_loader([p]).load(), AgentError, "internal: read "),
    "json_loader": (lambda p: ingest.json_loader([p]).load(), AgentError, "internal: read "),
    "load_suite_at": (lambda p: host.load_suite_at(p), RuntimeError, "io error at "),
}


@pytest.mark.parametrize("name", list(ENTRIES))
def test_a_missing_file_is_named_in_the_error(arun, monkeypatch, tmp_path, name):
    for k, v in BASE_URLS.items():
        monkeypatch.setenv(k, v)
    read, error, prefix = ENTRIES[name]
    missing = str(tmp_path / "gone" / "input.wav")

    async def go():
        r = read(missing)
        if hasattr(r, "__await__"):
            await r

    with pytest.raises(error) as e:
        arun(go)
    assert e.value.args == (f"{prefix}{missing}: No such file or directory",)
