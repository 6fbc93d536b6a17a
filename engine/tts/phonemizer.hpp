#pragma once
// Text to phonemes: the interface and the stock mock.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/speech/error.hpp"

namespace nuvro::tts {

struct PhonemizedText {
  std::string ipa;
  std::vector<std::string> tokens;
  bool operator==(const PhonemizedText&) const = default;
};

// Shared, called concurrently. The caller keeps both texts alive until the operation completes.
class Phonemizer {
 public:
  virtual ~Phonemizer() = default;
  virtual boost::asio::awaitable<speech::SttResult<PhonemizedText>> phonemize(std::string_view text,
                                                                               std::string_view language) const = 0;
};

using PhonemizerHandle = std::shared_ptr<const Phonemizer>;

// One token per character that is not Unicode white space; the language is ignored.
class MockPhonemizer final : public Phonemizer {
 public:
  static PhonemizedText phonemes(std::string_view text);
  boost::asio::awaitable<speech::SttResult<PhonemizedText>> phonemize(std::string_view text,
                                                                       std::string_view language) const override;
};

}  // namespace nuvro::tts
