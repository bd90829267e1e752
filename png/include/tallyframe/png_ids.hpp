// PNG files to panoptic id maps: 8-bit RGB (or RGBA, alpha ignored) pixels become
// ids R + 256 G + 256^2 B, as COCO panoptic files store segment ids.
//
// The decoder is libspng over zlib-ng's inflate (third_party/), which checks every
// length, CRC and Adler-32 sum. Beyond it, an image whose pixels could not come
// from the data it holds (deflate expands at most 1032:1) is refused before any
// buffer is made for it, so a short hostile file cannot ask for gigabytes.
//
// Errors: UserError{kValue, "<what is wrong>"} for a file that is not a PNG, is
// corrupt or truncated, or is not 8-bit RGB/RGBA; the caller adds which file it
// was. read_png_ids also fails as read_whole_file does (kOs with the path).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

struct spng_ctx;

namespace tallyframe {

struct PngSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// A PNG's pixels as rows of 8-bit RGB (alpha dropped), decoded one row at a time
// (an interlaced file is decoded whole when opened). The constructor reads and
// checks the header; the data must outlive the reader. Errors as decode_png_ids'.
class PngRows {
 public:
  PngRows(const unsigned char* data, size_t size);
  ~PngRows();
  PngRows(const PngRows&) = delete;
  PngRows& operator=(const PngRows&) = delete;

  PngSize size() const { return size_; }
  // Decodes the next row into `rgb` (3 * width bytes); at most height calls.
  void read_row(unsigned char* rgb);

 private:
  struct ContextFree {
    void operator()(spng_ctx* ctx) const;
  };
  std::unique_ptr<spng_ctx, ContextFree> ctx_;
  PngSize size_;
  uint32_t row_ = 0;
  std::vector<unsigned char> whole_;  // an interlaced image's RGB
};

// Decodes into `ids` (row-major, width * height, resized): a buffer kept from one
// image to the next is reused, with neither page faults nor zero-filling.
PngSize decode_png_ids(const unsigned char* data, size_t size, std::vector<uint32_t>& ids);

PngSize read_png_ids(std::string_view path, std::vector<uint32_t>& ids);

}  // namespace tallyframe
