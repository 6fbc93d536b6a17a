#pragma once
// multipart/form-data bodies: text fields and file parts, with a random boundary.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuvro::net {

class Multipart {
 public:
  Multipart();
  void text(std::string_view name, std::string_view value);
  void file(std::string_view name, std::string_view file_name, std::string_view content_type,
            std::string_view bytes);
  // "multipart/form-data; boundary=..."
  std::string content_type() const;
  // The whole body, closing delimiter included.
  std::string finish() const;
  const std::string& boundary() const { return boundary_; }

 private:
  void head(std::string_view name);
  std::string boundary_;
  std::string body_;
};

// '"', CR and LF as %22, %0D and %0A, so a name cannot end its quoted string or the header.
std::string escape_disposition(std::string_view text);

}  // namespace nuvro::net
