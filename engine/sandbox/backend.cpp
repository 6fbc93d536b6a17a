#include "engine/sandbox/backend.hpp"

#include <utility>

namespace nuvro::sandbox {

asio::awaitable<SandboxResult<ExecStream>> SandboxInstance::exec_stream(ExecRequest req) {
  SandboxResult<ExecResult> r = co_await exec(std::move(req));
  if (!r) co_return std::unexpected(std::move(r.error()));
  auto [out_tx, out_rx] = rt::mpsc::bounded<Bytes>(kExecStreamChunks);
  auto [err_tx, err_rx] = rt::mpsc::bounded<Bytes>(kExecStreamChunks);
  auto [res_tx, res_rx] = rt::oneshot::channel<ExecResult>();
  // The receivers are still here, so a send fails only if the channel is full: it is new.
  if (!r->stdout_text.empty()) {
    Bytes chunk(r->stdout_text.begin(), r->stdout_text.end());
    co_await out_tx.send(std::move(chunk));
  }
  if (!r->stderr_text.empty()) {
    Bytes chunk(r->stderr_text.begin(), r->stderr_text.end());
    co_await err_tx.send(std::move(chunk));
  }
  (void)res_tx.send(std::move(*r));
  co_return ExecStream{std::move(out_rx), std::move(err_rx), std::move(res_rx)};
}

}  // namespace nuvro::sandbox
