// The fast number path of keypoints: reads a keypoint array's text without the
// JSON reader, for the common case of plain numbers.
//
// It is only an optimisation of the reader rules (snapshot_readers.hpp):
// every array it accepts gives the same x and y values there, and whatever it
// refuses goes to them. The text must be a span of a snapshot that loaded, so it
// is valid JSON. Nothing here allocates, so parallel jobs can call it per row.
#pragma once

#include <cstdint>
#include <string_view>

namespace tallyframe {

// True when `text` ("[" ... "]", no surrounding whitespace) holds exactly
// `triplets` x/y/visibility triplets of JSON numbers or booleans whose x and y
// convert to finite doubles; x of triplet t then goes to out[2t], y to out[2t+1]
// (nothing is written when `out` is null). A visibility token of 1 to 300
// characters starting with "-" or a digit, without an exponent, is accepted
// unconverted. With `labelled` non-null, labelled[t] becomes 1 when the
// visibility of triplet t is above 0 (as the reader rules convert it), else 0.
// False otherwise: `out` and `labelled` may be partly written.
bool read_pose_numbers(std::string_view text, uint64_t triplets, double* out,
                       uint8_t* labelled = nullptr);

}  // namespace tallyframe
