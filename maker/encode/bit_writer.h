// One bit at a time into a byte stream, the first bit in the lowest bit of
// each byte: the flag and sign streams of a delta. In namespace maker: the
// test encoder's BitWriter (tests/support) is another class of the same
// name, and programs link both; a member the compiler did not inline would
// then be either one's.
#ifndef SELFPATCH_MAKER_ENCODE_BIT_WRITER_H
#define SELFPATCH_MAKER_ENCODE_BIT_WRITER_H

#include <stdint.h>

#include <vector>

namespace maker {

class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>* out) : out_(out) {}
  void Put(bool bit) {
    if (n_ == 0) out_->push_back(0);
    if (bit) out_->back() |= (uint8_t)(1u << n_);
    n_ = (n_ + 1) & 7;
  }

 private:
  std::vector<uint8_t>* out_;
  int n_ = 0;
};

}  // namespace maker

#endif
