// A ByteStream that yields fuzz input in uneven pieces, then ends.
#pragma once

#include <algorithm>

#include "platform/libp2p/core/io.hpp"

namespace ekv::libp2p {

class FeedStream final : public ByteStream {
 public:
  explicit FeedStream(ByteView data) : data_(data.begin(), data.end()) {}
  Task<Result<size_t>> ReadSome(MutableByteView buf) override {
    if (aborted_) co_return base::Fail(ErrConnClosed);
    if (pos_ >= data_.size()) co_return base::Fail(ErrEOF);
    // Piece sizes follow the data so that splits vary between inputs.
    size_t want = 1 + (data_[pos_] % 37) * 7;
    size_t n = std::min({buf.size(), data_.size() - pos_, want});
    std::copy_n(data_.begin() + pos_, n, buf.begin());
    pos_ += n;
    co_return n;
  }
  Task<Status> Write(ByteView data) override {
    if (aborted_) co_return base::Fail(ErrConnClosed);
    written_ += data.size();
    co_return base::Ok();
  }
  void Abort() override { aborted_ = true; }

 private:
  Bytes data_;
  size_t pos_ = 0;
  size_t written_ = 0;
  bool aborted_ = false;
};

}  // namespace ekv::libp2p
