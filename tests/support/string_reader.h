// A Reader over an in-memory string, for feeding uploads in tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "common/reader.h"

namespace fendrel::test {

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  ReadResult read(std::span<std::byte> buf) override {
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    if (n == 0) return ReadResult{0, Error::eof()};
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return ReadResult{n, std::nullopt};
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace fendrel::test
