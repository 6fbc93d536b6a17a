/*
 * Builds a panic's text once, at construction, so that what() only hands out a stored pointer, and
 * turns caught payloads back into text.
 */
#include "engine/rt/panic.hpp"

#include <fmt/format.h>

namespace nuvro::rt {

Panic::Panic(std::string qualifier, std::string name, std::string message)
    : qualifier_(std::move(qualifier)), name_(std::move(name)), message_(std::move(message)) {
  // Reads the members because the parameters are already moved from; "a", "b", "c" give "a.b: c".
  if (name_.empty() && qualifier_.empty())
    text_ = message_;
  else if (qualifier_.empty())
    text_ = fmt::format("{}: {}", name_, message_);
  else
    text_ = fmt::format("{}.{}: {}", qualifier_, name_, message_);
}

Panic::Panic(std::string message) : Panic({}, {}, std::move(message)) {}

std::optional<std::string> panic_text(const std::exception_ptr& payload) {
  // Rethrowing a null exception_ptr is undefined, so it leaves here.
  if (!payload) return std::nullopt;
  try {
    std::rethrow_exception(payload);
  } catch (const Panic& p) {
    return std::string(p.what());
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (const char* s) {
    // A thrown null pointer cannot become a std::string.
    return s ? std::optional<std::string>(s) : std::nullopt;
  } catch (const std::string& s) {
    return s;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace nuvro::rt
