#pragma once
// Loaders turn files into documents. Each call reads every path again, in order; a loader keeps
// no state between calls, so one can be shared by several tasks.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/knowledge/document.hpp"

namespace nuvro::knowledge {

class Loader {
 public:
  virtual ~Loader() = default;
  // Every document, in order. The first failure drops everything.
  virtual boost::asio::awaitable<Result<std::vector<Document>>> load() const = 0;
};

using LoaderHandle = std::shared_ptr<Loader>;

// A loader whose work blocks (file reads): the documents of all paths, concatenated in path order.
class FileLoader : public Loader {
 public:
  // `load_blocking` on the runtime's blocking pool when on a runtime.
  boost::asio::awaitable<Result<std::vector<Document>>> load() const override;
  // The same work on the calling thread.
  virtual Result<std::vector<Document>> load_blocking() const = 0;
};

// The whole file as UTF-8 text, or "read {path}: {reason}".
Result<std::string> read_text_file(const std::string& path);

class TextLoader : public FileLoader {
 public:
  explicit TextLoader(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  Result<std::vector<Document>> load_blocking() const override;
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
};

class MarkdownLoader : public FileLoader {
 public:
  explicit MarkdownLoader(std::vector<std::string> paths) : text_(std::move(paths)) {}
  Result<std::vector<Document>> load_blocking() const override;

 private:
  TextLoader text_;
};

class CsvLoader : public FileLoader {
 public:
  CsvLoader(std::vector<std::string> paths, std::string text_field = "text")
      : paths_(std::move(paths)), text_field_(std::move(text_field)) {}
  Result<std::vector<Document>> load_blocking() const override;

 private:
  std::vector<std::string> paths_;
  std::string text_field_;
};

class JsonLoader : public FileLoader {
 public:
  explicit JsonLoader(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  Result<std::vector<Document>> load_blocking() const override;

 private:
  std::vector<std::string> paths_;
};

// The documents of one CSV or JSON text read from `path` (the path names ids and errors).
Result<std::vector<Document>> parse_csv_documents(const std::string& path, std::string_view content,
                                                  const std::string& text_field);
Result<std::vector<Document>> parse_json_documents(const std::string& path,
                                                   std::string_view content);

}  // namespace nuvro::knowledge
