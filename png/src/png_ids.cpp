// PNG decoding into id maps (png_ids.hpp), on libspng.
#include "tallyframe/png_ids.hpp"

#include <spng.h>

#include <bit>
#include <cstring>
#include <memory>
#include <string>

#include "tallyframe/error.hpp"
#include "tallyframe/file.hpp"

namespace tallyframe {

namespace {

[[noreturn]] void fail_png(int status) {
  fail(ErrorKind::kValue, std::string("not a valid PNG (") + spng_strerror(status) + ")");
}

void check_png(int status) {
  if (status != SPNG_OK) fail_png(status);
}

const char* color_name(uint8_t color_type) {
  switch (color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      return "grayscale";
    case SPNG_COLOR_TYPE_TRUECOLOR:
      return "RGB";
    case SPNG_COLOR_TYPE_INDEXED:
      return "palette";
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      return "grayscale with alpha";
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      return "RGBA";
    default:
      return "unknown";
  }
}

// Ancillary chunks are not needed: a bound on what they may make the decoder keep.
constexpr size_t kChunkCache = size_t{64} << 20;
// The most raw bytes a deflate stream expands to per byte it holds.
constexpr size_t kMaxInflateRatio = 1032;

}  // namespace

void PngRows::ContextFree::operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }

PngRows::PngRows(const unsigned char* data, size_t size) {
  if (size == 0) fail(ErrorKind::kValue, "not a valid PNG (the file is empty)");
  ctx_.reset(spng_ctx_new(0));
  if (!ctx_) throw std::bad_alloc();
  spng_ctx* ctx = ctx_.get();
  check_png(spng_set_chunk_limits(ctx, size, kChunkCache));
  check_png(spng_set_png_buffer(ctx, data, size));
  spng_ihdr header{};
  check_png(spng_get_ihdr(ctx, &header));
  if (header.bit_depth != 8 || (header.color_type != SPNG_COLOR_TYPE_TRUECOLOR &&
                                header.color_type != SPNG_COLOR_TYPE_TRUECOLOR_ALPHA))
    fail(ErrorKind::kValue, std::string("an 8-bit RGB or RGBA PNG is expected, not ") +
                                std::to_string(header.bit_depth) + "-bit " +
                                color_name(header.color_type));
  size_t rgb_size = 0;
  check_png(spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &rgb_size));
  // Every decoded byte comes from at least 1/1032 of a compressed one (each row
  // adds a filter byte, which only raises what the data must hold).
  if (rgb_size / kMaxInflateRatio > size)
    fail(ErrorKind::kValue, "not a valid PNG (its " + std::to_string(header.width) + "x" +
                                std::to_string(header.height) +
                                " pixels cannot come from the image data it holds)");
  size_ = {header.width, header.height};
  if (header.interlace_method != 0) {
    whole_.resize(rgb_size);
    check_png(spng_decode_image(ctx, whole_.data(), whole_.size(), SPNG_FMT_RGB8, 0));
  } else {
    check_png(spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGB8, SPNG_DECODE_PROGRESSIVE));
  }
}

PngRows::~PngRows() = default;

void PngRows::read_row(unsigned char* rgb) {
  const size_t row_bytes = size_t{size_.width} * 3;
  check(row_ < size_.height, "a PNG row read past the last");
  const uint32_t y = row_++;
  if (!whole_.empty()) {
    std::memcpy(rgb, whole_.data() + y * row_bytes, row_bytes);
    return;
  }
  const int status = spng_decode_row(ctx_.get(), rgb, row_bytes);
  if (status != SPNG_OK && !(status == SPNG_EOI && y + 1 == size_.height)) fail_png(status);
}

PngSize decode_png_ids(const unsigned char* data, size_t size, std::vector<uint32_t>& ids) {
  PngRows rows(data, size);
  const PngSize png = rows.size();
  ids.resize(size_t{png.width} * png.height);
  // Row by row: only one row of RGB is ever held.
  thread_local std::vector<unsigned char> row;
  row.resize(size_t{png.width} * 3);
  for (uint32_t y = 0; y < png.height; ++y) {
    rows.read_row(row.data());
    const unsigned char* pixel = row.data();
    uint32_t* id = ids.data() + size_t{y} * png.width;
    size_t i = 0;
    // Four pixels from three little-endian words: a third of the loads of byte
    // by byte, and the byte order of the words does not matter to the ids.
    for (; i + 4 <= png.width; i += 4, pixel += 12) {
      uint32_t w[3];
      std::memcpy(w, pixel, sizeof w);
      if constexpr (std::endian::native == std::endian::big)
        for (uint32_t& word : w) word = __builtin_bswap32(word);
      id[i] = w[0] & 0xffffffu;
      id[i + 1] = w[0] >> 24 | (w[1] & 0xffffu) << 8;
      id[i + 2] = w[1] >> 16 | (w[2] & 0xffu) << 16;
      id[i + 3] = w[2] >> 8;
    }
    for (; i < png.width; ++i, pixel += 3)
      id[i] = uint32_t{pixel[0]} | uint32_t{pixel[1]} << 8 | uint32_t{pixel[2]} << 16;
  }
  return png;
}

PngSize read_png_ids(std::string_view path, std::vector<uint32_t>& ids) {
  const FileBuffer file = read_whole_file(path);
  return decode_png_ids(reinterpret_cast<const unsigned char*>(file.begin()), file.size, ids);
}

}  // namespace tallyframe
