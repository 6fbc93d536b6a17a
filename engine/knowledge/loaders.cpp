/*
 * Reads whole files and turns them into documents: one per text or Markdown file, one per accepted
 * CSV row, one per JSON array element. The shared `load` picks the thread, each loader's
 * `load_blocking` walks its paths, and the parse functions work on text already in memory. Errors
 * travel as results, and the first one ends the call.
 */
#include "engine/knowledge/loaders.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "engine/base/text.hpp"
#include "engine/knowledge/splitters.hpp"
#include "engine/rt/task.hpp"

namespace nuvro::knowledge {

// The blocking task reaches the loader through `this`, so the loader must stay alive until the
// awaitable completes.
boost::asio::awaitable<Result<std::vector<Document>>> FileLoader::load() const {
  // Reads block: off the runtime's workers when there is a runtime.
  if (rt::Runtime::current()) co_return co_await rt::spawn_blocking([this] { return load_blocking(); });
  co_return load_blocking();
}

Result<std::string> read_text_file(const std::string& path) {
  auto failed = [&](int err) {
    return fail(CoreError::internal("read " + path + ": " + std::strerror(err)));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failed(errno);
  // Tested before opening, because on Linux opening a directory for reading can succeed.
  if (S_ISDIR(st.st_mode)) return failed(EISDIR);
  std::ifstream in(path, std::ios::binary);
  // The stream need not set `errno`, so zero falls back to a generic I/O error.
  if (!in) return failed(errno ? errno : EIO);
  std::ostringstream buf;
  // An empty file inserts nothing and sets failbit on `buf` alone; its string is still the empty
  // text.
  buf << in.rdbuf();
  if (in.bad()) return failed(EIO);
  std::string text = std::move(buf).str();
  if (!is_valid_utf8(text))
    return fail(CoreError::internal("read " + path + ": stream did not contain valid UTF-8"));
  return text;
}

Result<std::vector<Document>> TextLoader::load_blocking() const {
  std::vector<Document> out;
  for (const auto& p : paths_) {
    auto text = read_text_file(p);
    if (!text) return fail(std::move(text.error()));
    Json meta = Json::object();
    meta["path"] = p;
    // The path doubles as the id, so a path listed twice gives two documents with the same id.
    out.push_back(Document{p, std::move(*text), std::move(meta), 0.0f});
  }
  return out;
}

Result<std::vector<Document>> MarkdownLoader::load_blocking() const {
  auto docs = text_.load_blocking();
  if (!docs) return docs;
  for (auto& d : *docs) {
    if (!d.metadata.is_object()) continue;
    Json meta = Json::object();
    meta["kind"] = "markdown";
    // Copied after `kind` is set, so an existing entry of that name would win.
    for (auto& [k, v] : d.metadata.items()) meta[k] = v;
    d.metadata = std::move(meta);
  }
  return docs;
}

namespace {

// Splits at every comma, quoted or not, and returns at least one field: "a,,b" gives "a", "", "b",
// and an empty line gives one empty field. The views point into `line`, which must outlive them.
std::vector<std::string_view> cut_commas(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto at = line.find(',', start);
    if (at == std::string_view::npos) break;
    out.push_back(line.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(line.substr(start));
  return out;
}

}  // namespace

Result<std::vector<Document>> parse_csv_documents(const std::string& path, std::string_view content,
                                                  const std::string& text_field) {
  std::vector<Document> out;
  auto lines = split_lines(content);
  if (lines.empty()) return out;
  auto header = cut_commas(lines[0]);
  // The header size stands for "not found", as no column has that index.
  std::size_t text_col = header.size();
  for (std::size_t i = 0; i < header.size(); ++i)
    if (header[i] == text_field) {
      text_col = i;
      break;
    }
  if (text_col == header.size())
    return fail(CoreError::internal("text field " + text_field + " missing"));
  for (std::size_t n = 1; n < lines.size(); ++n) {
    auto fields = cut_commas(lines[n]);
    // A row whose field count differs from the header's is skipped but still uses up its number:
    // if the first data row is skipped, the second gets the id `path#1`.
    if (fields.size() != header.size()) continue;
    Json meta = Json::object();
    // Under a repeated column name the metadata keeps the last value, while the text comes from
    // the first matching column: header "text,text" with row "a,b" gives text "a" and metadata
    // "b".
    for (std::size_t i = 0; i < header.size(); ++i) meta[std::string(header[i])] = std::string(fields[i]);
    out.push_back(Document{path + "#" + std::to_string(n - 1), std::string(fields[text_col]),
                           std::move(meta), 0.0f});
  }
  return out;
}

Result<std::vector<Document>> parse_json_documents(const std::string& path,
                                                   std::string_view content) {
  Json value;
  try {
    value = Json::parse(content);
  } catch (const Json::parse_error& e) {
    return fail(CoreError::internal("parse " + path + ": " + e.what()));
  }
  if (!value.is_array()) return fail(CoreError::internal(path + ": not a JSON array"));
  std::vector<Document> out;
  out.reserve(value.size());
  // Each element yields a document, so output positions match array positions. A number, or an
  // object without usable fields, gives an empty one; an `id` or `text` that is not a string is
  // ignored.
  for (auto& el : value) {
    Document d;
    if (el.is_object()) {
      if (auto it = el.find("id"); it != el.end() && it->is_string()) d.id = it->get<std::string>();
      if (auto it = el.find("text"); it != el.end() && it->is_string())
        d.text = it->get<std::string>();
      if (auto it = el.find("metadata"); it != el.end()) d.metadata = *it;
    }
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<Document>> CsvLoader::load_blocking() const {
  std::vector<Document> out;
  for (const auto& p : paths_) {
    auto text = read_text_file(p);
    if (!text) return fail(std::move(text.error()));
    auto docs = parse_csv_documents(p, *text, text_field_);
    if (!docs) return docs;
    // The documents own their strings, so they outlast `text`, which ends with this iteration.
    for (auto& d : *docs) out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<Document>> JsonLoader::load_blocking() const {
  std::vector<Document> out;
  for (const auto& p : paths_) {
    auto text = read_text_file(p);
    if (!text) return fail(std::move(text.error()));
    auto docs = parse_json_documents(p, *text);
    if (!docs) return docs;
    for (auto& d : *docs) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace nuvro::knowledge
