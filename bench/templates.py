"""Prompt template rendering against langchain-core's templates, on the same inputs.

Run by hand after `make build`, with langchain-core installed into a throwaway directory:
    pip install --target /tmp/lc langchain-core
    LC_PATH=/tmp/lc python3 bench/templates.py
Two measurements, each the median microseconds per render of several interleaved repeats:
  string   a three-variable StringTemplate.render       vs PromptTemplate.format
  chat     system + placeholder (four history dicts) + user, one partial:
           ChatPromptTemplate.render                    vs ChatPromptTemplate.format_messages
"""

import os
import platform
import sys

from _common import cpu_model, medians_us

from nuvro_agents._native import instruction as I  # noqa: E402

sys.path.insert(0, os.environ.get("LC_PATH", "/tmp/lc"))
from langchain_core.prompts import ChatPromptTemplate, MessagesPlaceholder, PromptTemplate  # noqa: E402

TEXT = "Summarise {topic} for {audience} in at most {limit} words."
STRING_VARS = {"topic": "the quarterly report", "audience": "the board", "limit": "120"}

HISTORY = [
    {"role": "user", "content": "What changed since last week?"},
    {"role": "assistant", "content": "Two services were moved to the new cluster."},
    {"role": "user", "content": "Any incidents?"},
    {"role": "assistant", "content": "One short outage on Tuesday, resolved within ten minutes."},
]
CHAT_VARS = {"history": HISTORY, "question": "Write the summary for the status page."}


def main():
    native_string = I.StringTemplate(TEXT)
    peer_string = PromptTemplate.from_template(TEXT)
    assert native_string.render(STRING_VARS) == peer_string.format(**STRING_VARS)

    native_chat = I.ChatPromptTemplate.from_messages([
        I.MessageTemplate.system("You are {name}, a concise assistant."),
        I.MessagesPlaceholder.placeholder("history"),
        I.MessageTemplate.user("{question}"),
    ]).with_partial("name", "Ada")
    peer_chat = ChatPromptTemplate.from_messages([
        ("system", "You are {name}, a concise assistant."),
        MessagesPlaceholder("history"),
        ("user", "{question}"),
    ]).partial(name="Ada")
    native_out = [m.content for m in native_chat.render(CHAT_VARS)]
    peer_out = [m.content for m in peer_chat.format_messages(**CHAT_VARS)]
    assert native_out == peer_out, (native_out, peer_out)

    cases = [
        ("string native", lambda: native_string.render(STRING_VARS)),
        ("string peer", lambda: peer_string.format(**STRING_VARS)),
        ("chat native", lambda: native_chat.render(CHAT_VARS)),
        ("chat peer", lambda: peer_chat.format_messages(**CHAT_VARS)),
    ]
    print(f"{cpu_model()}; Python {platform.python_version()}; build/dev (g++ 12 -O2, RelWithDebInfo); "
          "median of 15 interleaved runs")
    us = medians_us(cases, number=2000)
    for kind in ("string", "chat"):
        n, p = us[f"{kind} native"], us[f"{kind} peer"]
        print(f"  {kind:<6} native {n:8.2f} us   peer {p:8.2f} us   ratio {p / n:6.1f}x")


if __name__ == "__main__":
    main()
