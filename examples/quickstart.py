"""Quickstart: an agent built from Python strategies, one turn against the built-in mock model."""

import asyncio
from typing import Any

from nuvro_agents._native import agent, guest


class Instructions:
    """The system prompt of every turn."""

    def render(self, ctx: dict[str, Any], budget: dict[str, Any]) -> dict[str, Any]:
        return {"system_prompt": "You are a concise assistant.", "estimated_tokens": 6}


class Memory:
    """Remembers each exchange and recalls the latest one."""

    def __init__(self) -> None:
        self.items: list[dict[str, Any]] = []

    async def retrieve(self, ctx: dict[str, Any], budget: dict[str, Any]) -> list[dict[str, Any]]:
        return [{"source_id": item["id"], "text": item["payload"]["user"], "score": 1.0, "estimated_tokens": 4}
                for item in self.items[-1:]]

    def store(self, item: dict[str, Any]) -> None:
        self.items.append(item)


class Skills:
    def applicable(self, ctx: dict[str, Any], budget: dict[str, Any]) -> list[Any]:
        return []


guest.register_strategy_factory("instruction", "concise", Instructions())
guest.register_strategy_factory("memory", "recent", Memory())
guest.register_strategy_factory("skill", "none", Skills())

spec = agent.AgentSpec("assistant", "mock-model")
bot = agent.Agent.from_spec(spec, "concise", "recent", "none", inference_provider="mock")


async def main() -> None:
    result = await bot.run_turn("What can you do?")
    print(bot)
    print(result)
    print("finish reason:", result.finish_reason.name)


asyncio.run(main())
