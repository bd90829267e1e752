// PNG to id map: ids from the colours, the colour types accepted, and hostile or
// broken files refused with a message (the files are written by libspng's encoder).
#include <spng.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/png_ids.hpp"

using namespace tallyframe;

namespace {

std::vector<unsigned char> encode(uint32_t width, uint32_t height, uint8_t color_type,
                                  uint8_t bit_depth, const std::vector<unsigned char>& pixels,
                                  bool interlaced = false) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr header{};
  header.width = width;
  header.height = height;
  header.bit_depth = bit_depth;
  header.color_type = color_type;
  header.interlace_method = interlaced ? 1 : 0;
  spng_set_ihdr(ctx, &header);
  const int status =
      spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  CHECK_EQ(status, 0);
  size_t size = 0;
  int error = 0;
  auto* buffer = static_cast<unsigned char*>(spng_get_png_buffer(ctx, &size, &error));
  std::vector<unsigned char> out(buffer, buffer + size);
  std::free(buffer);
  spng_ctx_free(ctx);
  return out;
}

std::string error_of(const std::vector<unsigned char>& file) {
  try {
    std::vector<uint32_t> ids;
    decode_png_ids(file.data(), file.size(), ids);
  } catch (const UserError& error) {
    return error.message;
  }
  return "";
}

// The CRC-32 of PNG chunks, bit by bit, to write a chunk the decoder accepts.
uint32_t crc32_of(const unsigned char* data, size_t size) {
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// 3 x 2 pixels with ids 0, 1, 256, 65536, 0xffffff and 0x030201.
const std::vector<unsigned char> kRgb = {0, 0, 0, 1,   0,   0,   0, 1, 0,
                                         0, 0, 1, 255, 255, 255, 1, 2, 3};
const std::vector<uint32_t> kIds = {0, 1, 256, 65536, 0xffffff, 0x030201};

}  // namespace

TEST(rgb_and_rgba_give_r_plus_256_g_plus_65536_b) {
  for (const bool interlaced : {false, true}) {
    const std::vector<unsigned char> rgb =
        encode(3, 2, SPNG_COLOR_TYPE_TRUECOLOR, 8, kRgb, interlaced);
    std::vector<uint32_t> ids(100, 9);  // a buffer kept from a larger image
    const PngSize size = decode_png_ids(rgb.data(), rgb.size(), ids);
    CHECK_EQ(size.width, 3u);
    CHECK_EQ(size.height, 2u);
    CHECK_EQ(ids, kIds);
  }
  std::vector<unsigned char> rgba;
  for (size_t i = 0; i < kRgb.size(); i += 3)
    rgba.insert(rgba.end(), {kRgb[i], kRgb[i + 1], kRgb[i + 2], 17});
  const std::vector<unsigned char> file = encode(3, 2, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, rgba);
  std::vector<uint32_t> ids;
  decode_png_ids(file.data(), file.size(), ids);
  CHECK_EQ(ids, kIds);
}

TEST(broken_and_unsupported_files_are_refused) {
  const std::vector<unsigned char> good = encode(3, 2, SPNG_COLOR_TYPE_TRUECOLOR, 8, kRgb);
  std::vector<unsigned char> truncated(good.begin(), good.end() - 20);
  std::vector<unsigned char> bad_crc = good;
  bad_crc[29] ^= 1;  // the IHDR chunk's CRC
  std::vector<unsigned char> not_png(64, 0);
  std::memcpy(not_png.data(), "GIF89a", 6);
  // A 60000 x 60000 header over a few bytes of data.
  std::vector<unsigned char> huge = encode(1, 1, SPNG_COLOR_TYPE_TRUECOLOR, 8, {1, 2, 3});
  const unsigned char side[4] = {0, 0, 0xea, 0x60};
  std::memcpy(&huge[16], side, 4);
  std::memcpy(&huge[20], side, 4);
  const std::vector<unsigned char> gray =
      encode(3, 2, SPNG_COLOR_TYPE_GRAYSCALE, 8, {1, 2, 3, 4, 5, 6});
  std::vector<unsigned char> rgb16(kRgb.size() * 2, 7);
  const std::vector<unsigned char> deep = encode(3, 2, SPNG_COLOR_TYPE_TRUECOLOR, 16, rgb16);
  struct Row {
    std::vector<unsigned char> file;
    std::string message;
  };
  const Row table[] = {
      {{}, "not a valid PNG (the file is empty)"},
      {not_png, "not a valid PNG (invalid signature)"},
      {truncated, "not a valid PNG (end of stream)"},
      {bad_crc, "not a valid PNG (invalid chunk checksum)"},
      {gray, "an 8-bit RGB or RGBA PNG is expected, not 8-bit grayscale"},
      {deep, "an 8-bit RGB or RGBA PNG is expected, not 16-bit RGB"},
  };
  for (const Row& row : testing::rows(table)) CHECK_EQ(error_of(row.file), row.message);
  // The huge header with its CRC made right again reaches the size check, before
  // any buffer is made for its pixels.
  const uint32_t crc = crc32_of(&huge[12], 17);  // the IHDR chunk's type and body
  const unsigned char crc_bytes[4] = {
      static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
      static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
  std::memcpy(&huge[29], crc_bytes, 4);
  CHECK_EQ(
      error_of(huge),
      std::string(
          "not a valid PNG (its 60000x60000 pixels cannot come from the image data it holds)"));
}

TEST(missing_file_is_an_os_error_with_its_path) {
  try {
    std::vector<uint32_t> ids;
    read_png_ids("/nonexistent/x.png", ids);
    CHECK(false);
  } catch (const UserError& error) {
    CHECK(error.kind == ErrorKind::kOs);
    CHECK_EQ(error.path, std::string("/nonexistent/x.png"));
  }
}

TEST_MAIN()
