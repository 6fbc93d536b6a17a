#pragma once
// Panics: a C++ exception escaping engine work. Engine errors are values; an exception is
// a bug or a broken contract, caught at task and actor boundaries and carried on as text.
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace nuvro::rt {

// The structured panic record: qualifier, name and message. Its text is
// "qualifier.name: message", or "name: message" when the qualifier is empty.
class Panic : public std::exception {
 public:
  Panic(std::string qualifier, std::string name, std::string message);
  // A panic with only a message (qualifier and name empty); its text is the message.
  explicit Panic(std::string message);

  const std::string& qualifier() const { return qualifier_; }
  const std::string& name() const { return name_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string qualifier_, name_, message_, text_;
};

// The text of a caught panic payload: a Panic record's text, an exception's what(), a
// thrown C string or std::string; nothing for any other payload.
std::optional<std::string> panic_text(const std::exception_ptr& payload);

}  // namespace nuvro::rt
