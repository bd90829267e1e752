// Private to partial evaluations: the 64-bit hash behind the parameter
// fingerprint, the ground-truth digest and the checksum of the binary form. Not
// cryptographic: it catches mixed-up inputs and damaged buffers, word by word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace tallyframe::detail {

class Hasher {
 public:
  explicit Hasher(uint64_t seed = 0) : h_(seed ^ 0x243F6A8885A308D3ull) {}

  void bytes(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      word_(word);
    }
    if (i < n) {
      uint64_t word = 0;
      std::memcpy(&word, p + i, n - i);
      word_(word ^ (uint64_t{n - i} << 56));
    }
    length_ += n;
  }
  void u64(uint64_t value) { bytes(&value, sizeof value); }
  template <class T>
  void values(std::span<const T> items) {
    u64(items.size());
    bytes(items.data(), items.size_bytes());
  }

  uint64_t digest() const { return mix(h_ ^ length_); }

 private:
  static uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
  static uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
  }
  void word_(uint64_t k) {
    k *= 0x87C37B91114253D5ull;
    k = rotl(k, 31);
    k *= 0x4CF5AD432745937Full;
    h_ ^= k;
    h_ = rotl(h_, 27) * 5 + 0x52DCE729;
  }

  uint64_t h_;
  uint64_t length_ = 0;
};

}  // namespace tallyframe::detail
