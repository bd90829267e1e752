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
#include <string_view>
#include <vector>

namespace tallyframe {

struct PngSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// Decodes into `ids` (row-major, width * height, resized): a buffer kept from one
// image to the next is reused, with neither page faults nor zero-filling.
PngSize decode_png_ids(const unsigned char* data, size_t size, std::vector<uint32_t>& ids);

PngSize read_png_ids(std::string_view path, std::vector<uint32_t>& ids);

}  // namespace tallyframe
