/*
 * Builds a multipart/form-data body by appending to one string. Text and file parts both open with
 * head, which leaves the Content-Disposition line unfinished so that a file can still add its
 * filename to it. finish puts the closing delimiter on a copy, so the stored body stays open for
 * further parts.
 */
#include "engine/net/multipart.hpp"

#include <random>

namespace nuvro::net {

std::string escape_disposition(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

Multipart::Multipart() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  boundary_ = "nuvro-";
  // Two 64-bit draws of 16 hex digits each, lowest nibble first: a draw ending in 0x2f begins
  // "f2".
  for (int i = 0; i < 2; ++i) {
    std::uint64_t v = gen();
    for (int j = 0; j < 16; ++j, v >>= 4) boundary_ += kHex[v & 15];
  }
}

void Multipart::head(std::string_view name) {
  body_ += "--";
  body_ += boundary_;
  body_ += "\r\nContent-Disposition: form-data; name=\"";
  body_ += escape_disposition(name);
  body_ += '"';
}

void Multipart::text(std::string_view name, std::string_view value) {
  head(name);
  body_ += "\r\n\r\n";
  body_ += value;
  body_ += "\r\n";
}

void Multipart::file(std::string_view name, std::string_view file_name, std::string_view content_type,
                     std::string_view bytes) {
  head(name);
  body_ += "; filename=\"";
  body_ += escape_disposition(file_name);
  body_ += "\"\r\nContent-Type: ";
  // A raw CR or LF here would end the header line early.
  body_ += escape_disposition(content_type);
  body_ += "\r\n\r\n";
  body_ += bytes;
  body_ += "\r\n";
}

std::string Multipart::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

std::string Multipart::finish() const { return body_ + "--" + boundary_ + "--\r\n"; }

}  // namespace nuvro::net
