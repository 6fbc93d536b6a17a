#pragma once
// A headless run: one request from workspace to exit, the tool's output lines mapped to
// events, each event folded into the run result and broadcast on the harness's channel.
//
//   auto r = co_await run_headless(harness, std::move(request));   // CliRunResult or error
//
// The run keeps clones of the harness's isolator, event sender and cancel flag, not the
// harness. A run dropped before its tool exits (its task cancelled) kills the tool's process
// group; the isolator still reaps it.
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/coding_cli/harness.hpp"

namespace nuvro::coding_cli {

// A run keeps the last this many bytes of its text (NUVRO_CLI_RESULT_TEXT_MAX_BYTES, a count of
// bytes, else 4 MiB); a note before RunFinished says how much of the head went.
inline constexpr std::size_t kResultTextMaxBytes = std::size_t{4} << 20;
std::size_t result_text_max_bytes();

asio::awaitable<std::expected<CliRunResult, CodingCliError>> run_headless(std::shared_ptr<CodingCliHarness> harness,
                                                                          CliRequest request);

// The lines of one output chunk: split at line feeds, a carriage return dropped only right
// before one; no empty last line after a final line feed. Views into `text`.
std::vector<std::string_view> split_output_lines(std::string_view text);

// claude, codex and antigravity with their default settings.
VendorTable default_vendor_table();
// Default settings and vendors, the local isolator, a new in-memory store.
std::shared_ptr<CodingCliHarness> local_default_harness();

}  // namespace nuvro::coding_cli
