// Fuzz target: the binary form of partial evaluations and the merge behind it.
//
// The input (at most 64 KiB) is the payload; the target puts a valid header with
// its checksum in front, so the fuzzer explores the content checks rather than the
// checksum. Properties:
// - partial_from_bytes fails only with UserError{kValue};
// - a part it accepts writes a buffer that reads back and writes again to the same
//   bytes (one pass makes any accepted encoding canonical);
// - merging an accepted part alone, and twice (identical duplicates), gives the
//   same arrays within [-1, 1] (or UserError{kValue} for more matches than ground
//   truths), with no InternalFault, when the result arrays are small enough to
//   allocate here.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "tallyframe/partial.hpp"

namespace {

constexpr size_t kMaxInput = 64 * 1024;
constexpr size_t kMaxCells = 1 << 20;

std::vector<uint8_t> with_header(const uint8_t* payload, size_t size) {
  std::vector<uint8_t> out(32 + size);
  const unsigned char magic[8] = {0x89, 'T', 'F', 'P', 'E', '\r', '\n', 0x1A};
  const uint32_t version = tallyframe::kPartialFormatVersion, flags = 0;
  const uint64_t length = size;
  if (size > 0) std::memcpy(out.data() + 32, payload, size);
  const uint64_t sum =
      tallyframe::partial_payload_checksum(std::span<const uint8_t>(out).subspan(32));
  std::memcpy(out.data(), magic, 8);
  std::memcpy(out.data() + 8, &version, 4);
  std::memcpy(out.data() + 12, &flags, 4);
  std::memcpy(out.data() + 16, &length, 8);
  std::memcpy(out.data() + 24, &sum, 8);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallyframe;
  if (size > kMaxInput) return 0;
  const std::vector<uint8_t> buffer = with_header(data, size);
  PartialEvaluation part;
  try {
    part = partial_from_bytes(buffer);
  } catch (const UserError& error) {
    FUZZ_CHECK(error.kind == ErrorKind::kValue, error.message);
    return 0;
  } catch (...) {
    FUZZ_UNEXPECTED();
  }
  try {
    const std::vector<uint8_t> once = partial_to_bytes(part);
    const std::vector<uint8_t> twice = partial_to_bytes(partial_from_bytes(once));
    FUZZ_CHECK(once == twice, "the written form is not stable");

    const EvalParams& p = part.params;
    size_t cells = 1;
    for (size_t n : {p.iou_thrs.size(), p.rec_thrs.size(), static_cast<size_t>(part.category_slots),
                     p.area_rng.size(), p.max_dets.size()}) {
      cells = n == 0 ? 0 : (cells > kMaxCells / n ? kMaxCells + 1 : cells * n);
    }
    if (cells > kMaxCells) return 0;
    const PartialEvaluation* one[] = {&part};
    const PartialEvaluation* two[] = {&part, &part};
    RunResult a, b;
    try {
      a = merge_partials(one);
    } catch (const UserError& error) {
      // More matches than ground truths shows only when the slot is accumulated.
      FUZZ_CHECK(error.kind == ErrorKind::kValue, error.message);
      return 0;
    }
    b = merge_partials(two);
    for (const auto* merged : {&a.precision, &a.recall}) {
      for (double value : *merged)
        FUZZ_CHECK(value >= -1 && value <= 1, "precision or recall outside [-1, 1]");
    }
    FUZZ_CHECK(a.recall.size() == b.recall.size(), "recall sizes differ");
    for (size_t i = 0; i < a.recall.size(); ++i)
      FUZZ_CHECK(a.recall[i] == b.recall[i] || a.recall[i] != a.recall[i],
                 "duplicates changed recall");
    for (size_t i = 0; i < a.precision.size(); ++i) {
      FUZZ_CHECK(a.precision[i] == b.precision[i] || a.precision[i] != a.precision[i],
                 "duplicates changed precision");
    }
  } catch (...) {
    FUZZ_UNEXPECTED();
  }
  return 0;
}
