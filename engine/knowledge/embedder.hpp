#pragma once
// An embedder turns a text into a vector of 32-bit floats. One embedder may serve a splitter, a
// cache, a retriever and Python code at once: implementations are shared and called concurrently.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"

namespace nuvro::knowledge {

using Vector = std::vector<float>;

template <class T>
using Awaitable = boost::asio::awaitable<Result<T>>;

class Embedder {
 public:
  virtual ~Embedder() = default;
  // The vector length the embedder claims. Nothing checks that `embed` keeps to it.
  virtual std::size_t dim() const = 0;
  // `text` is borrowed: the caller keeps it alive until the awaitable completes.
  virtual Awaitable<Vector> embed(std::string_view text) const = 0;
  // One vector per text, in order. The provided form embeds the texts one after another and stops
  // at the first error, dropping what it gathered.
  virtual Awaitable<std::vector<Vector>> embed_batch(std::span<const std::string> texts) const;
};

using EmbedderHandle = std::shared_ptr<Embedder>;

}  // namespace nuvro::knowledge
