// The binary form of a partial evaluation.
//
// Header (32 bytes): magic "\x89TFPE\r\n\x1a", u32 format version, u32 flags (0),
// u64 payload length, u64 checksum of the payload. Payload, little-endian; [T]
// is a u64 length then the items, v an unsigned LEB128 varint:
//   u64 fingerprint, u64 gt_digest, u8 iou_type, u8 use_cats, u8 use_area, u8 box_area_ranges, 4
//   zero bytes, u64 image_count, [f64] iou_thrs, [f64] rec_thrs, [u64] max_dets, [f64 lo, f64 hi]
//   area_rng, [i64] cat_ids, [f64] kpt_sigmas, v covered image count, v per covered image: its
//   position (the first) or the
//     step from the previous one, then i64 per covered image: its id,
//   v x K*A ground-truth counts,
//   v x K groups per slot, then per group: v its image (the first of a slot) or the
//     step from the previous image of the slot, and v its detection count D,
//   f64 x N scores (N = the sum of D), N*B matched bytes, N*B ignore bytes.
// Groups cost two or three bytes, so a detection costs 8 + 2*B bytes and little more.
// Reading trusts nothing: every count is checked against the bytes left before
// anything is allocated, and the content is checked as the merge relies on it.
#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "hash.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/iou_type.hpp"
#include "tallyframe/partial.hpp"
#include "tallyframe/score_order.hpp"

namespace tallyframe {

namespace {

static_assert(std::endian::native == std::endian::little, "the format is little-endian");

constexpr unsigned char kMagic[8] = {0x89, 'T', 'F', 'P', 'E', '\r', '\n', 0x1A};
constexpr size_t kHeaderSize = 32;
constexpr uint64_t kChecksumSeed = 0x636865636Bull;  // "check"

class Writer {
 public:
  template <class T>
  void put(T value) {
    const size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
  }
  template <class T>
  void put_all(const std::vector<T>& values) {
    if (values.empty()) return;
    const size_t at = out.size();
    out.resize(at + values.size() * sizeof(T));
    std::memcpy(out.data() + at, values.data(), values.size() * sizeof(T));
  }
  template <class T>
  void put_sized(const std::vector<T>& values) {
    put<uint64_t>(values.size());
    put_all(values);
  }
  void put_varint(uint64_t value) {
    while (value >= 0x80) {
      out.push_back(static_cast<uint8_t>(value | 0x80));
      value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
  }
  std::vector<uint8_t> out;
};

[[noreturn]] void damaged(const std::string& what) {
  fail(ErrorKind::kValue, "damaged partial evaluation: " + what);
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  template <class T>
  T get() {
    if (sizeof(T) > left()) damaged("it ends inside a field");
    T value;
    std::memcpy(&value, bytes_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return value;
  }
  template <class T>
  std::vector<T> get_all(uint64_t count) {
    if (count > left() / sizeof(T)) damaged("a sequence is longer than the buffer");
    std::vector<T> values(static_cast<size_t>(count));
    if (count > 0) std::memcpy(values.data(), bytes_.data() + at_, values.size() * sizeof(T));
    at_ += values.size() * sizeof(T);
    return values;
  }
  template <class T>
  std::vector<T> get_sized() {
    return get_all<T>(get<uint64_t>());
  }
  uint64_t get_varint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const auto byte = get<uint8_t>();
      if (shift == 63 && byte > 1) break;
      value |= uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) return value;
    }
    damaged("a number does not fit in 64 bits");
  }
  size_t left() const { return bytes_.size() - at_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

uint64_t product(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) damaged("sizes overflow");
  return a * b;
}

// An evaluator assigns a repeated id's annotations to its last position: a part
// covers each image id once, and an earlier slot of a repeated category id holds
// nothing.
void check_repeats(const PartialEvaluation& part) {
  // Ids usually ascend with their positions: a sorted copy only when they do not.
  const std::vector<int64_t>& covered = part.image_ids;
  if (std::adjacent_find(covered.begin(), covered.end(), std::greater_equal<>()) != covered.end()) {
    std::vector<int64_t> ids = covered;
    std::sort(ids.begin(), ids.end());
    const auto twice = std::adjacent_find(ids.begin(), ids.end());
    if (twice != ids.end()) damaged("image id " + std::to_string(*twice) + " is covered twice");
  }
  if (!part.params.use_cats) return;
  const std::vector<int64_t>& cat_ids = part.params.cat_ids;
  std::vector<std::pair<int64_t, uint32_t>> slots;  // (id, slot)
  slots.reserve(cat_ids.size());
  for (size_t k = 0; k < cat_ids.size(); ++k) slots.emplace_back(cat_ids[k], k);
  std::sort(slots.begin(), slots.end());
  const size_t A = part.params.area_rng.size();
  std::vector<uint8_t> shadowed(cat_ids.size(), 0);
  for (size_t i = 1; i < slots.size(); ++i) {
    if (slots[i].first == slots[i - 1].first) shadowed[slots[i - 1].second] = 1;
  }
  auto refuse = [&](size_t k) {
    damaged("category id " + std::to_string(cat_ids[k]) +
            " is repeated and its earlier slot holds results");
  };
  for (uint32_t slot : part.group_slot) {
    if (shadowed[slot]) refuse(slot);
  }
  for (size_t k = 0; k < cat_ids.size(); ++k) {
    for (size_t a = 0; a < A; ++a) {
      if (shadowed[k] && part.gt_counts[k * A + a] != 0) refuse(k);
    }
  }
}

// The content checks the merge relies on, beyond the lengths.
void check_content(const PartialEvaluation& part) {
  const EvalParams& params = part.params;
  const size_t T = params.iou_thrs.size(), A = params.area_rng.size();
  const uint64_t K = part.category_slots;
  if (part.image_count > NOT_EVALUATED) damaged("too many images");
  if (K != (params.use_cats ? params.cat_ids.size() : 1)) damaged("wrong category slot count");
  if (part.image_ids.size() != part.image_positions.size()) damaged("image id count");
  for (size_t i = 0; i < part.image_positions.size(); ++i) {
    if (part.image_positions[i] >= part.image_count ||
        (i > 0 && part.image_positions[i] <= part.image_positions[i - 1])) {
      damaged("image positions out of order or range");
    }
  }
  if (part.gt_counts.size() != product(K, A)) damaged("ground-truth count table size");
  if (A > 0 && T > (UINT64_MAX - 7) / A) damaged("sizes overflow");
  if (part.verdict_bytes != (A * T + 7) / 8) damaged("verdict row size");
  const size_t G = part.group_slot.size();
  if (part.group_image.size() != G || part.group_detections.size() != G) damaged("group columns");
  const uint64_t cap = detection_cap(params);
  uint64_t total = 0;
  for (size_t g = 0; g < G; ++g) {
    const uint32_t slot = part.group_slot[g], image = part.group_image[g],
                   d = part.group_detections[g];
    if (slot >= K || image >= part.image_count) damaged("group out of range");
    if (g > 0 && (slot < part.group_slot[g - 1] ||
                  (slot == part.group_slot[g - 1] && image <= part.group_image[g - 1]))) {
      damaged("groups out of order");
    }
    if (!std::binary_search(part.image_positions.begin(), part.image_positions.end(), image)) {
      damaged("a group lies on an image the part does not cover");
    }
    if (d == 0 || d > cap) damaged("group detection count");
    total += d;
  }
  if (total != part.scores.size()) damaged("detection count");
  // The merge ranks a group's detections by their order here, as run() does.
  // Descending numbers pass the quick test; a NaN (last in the order) takes the
  // exact one.
  bool descending = true;
  for (size_t g = 0, at = 0; g < G; at += part.group_detections[g++]) {
    const double* s = part.scores.data() + at;
    for (size_t l = 1; l < part.group_detections[g]; ++l) descending &= s[l - 1] >= s[l];
  }
  for (size_t g = 0, at = 0; !descending && g < G; at += part.group_detections[g++]) {
    const double* s = part.scores.data() + at;
    for (size_t l = 1; l < part.group_detections[g]; ++l) {
      if (score_before(s[l], s[l - 1])) damaged("scores out of order within a group");
    }
  }
  check_repeats(part);
  // The accumulation looks recall thresholds up in ascending order.
  const std::vector<double>& rec_thrs = params.rec_thrs;
  for (size_t r = 0; r < rec_thrs.size(); ++r) {
    if (rec_thrs[r] != rec_thrs[r] || (r > 0 && !(rec_thrs[r] >= rec_thrs[r - 1])))
      damaged("recall thresholds out of order");
  }
  // The merged arrays: T x R x K x A x M cells.
  product(product(product(product(T, params.rec_thrs.size()), K), A), params.max_dets.size());
  const uint64_t bits = product(part.scores.size(), part.verdict_bytes);
  if (part.matched.size() != bits || part.ignored.size() != bits) damaged("verdict bits size");
  const size_t used = A * T;
  if (used % 8 != 0) {
    const auto spare = static_cast<uint8_t>(0xFF << (used % 8));
    for (size_t n = 0; n < part.scores.size(); ++n) {
      const size_t last = (n + 1) * part.verdict_bytes - 1;
      if ((part.matched[last] | part.ignored[last]) & spare) damaged("stray verdict bits");
    }
  }
}

}  // namespace

uint64_t partial_payload_checksum(std::span<const uint8_t> payload) {
  detail::Hasher h(kChecksumSeed ^ kPartialFormatVersion);
  h.bytes(payload.data(), payload.size());
  return h.digest();
}

std::vector<uint8_t> partial_to_bytes(const PartialEvaluation& part) {
  const EvalParams& params = part.params;
  Writer w;
  w.out.reserve(kHeaderSize + 256 + part.scores.size() * (8 + 2 * part.verdict_bytes) +
                part.group_slot.size() * 12 + part.image_positions.size() * 12 +
                part.gt_counts.size() * 8);
  w.out.resize(kHeaderSize);
  w.put<uint64_t>(part.fingerprint);
  w.put<uint64_t>(part.gt_digest);
  w.put<uint8_t>(static_cast<uint8_t>(params.iou_type));
  w.put<uint8_t>(params.use_cats);
  w.put<uint8_t>(params.use_area);
  w.put<uint8_t>(params.box_area_ranges);
  for (int i = 0; i < 4; ++i) w.put<uint8_t>(0);
  w.put<uint64_t>(part.image_count);
  w.put_sized(params.iou_thrs);
  w.put_sized(params.rec_thrs);
  w.put_sized(params.max_dets);
  w.put<uint64_t>(params.area_rng.size());
  for (const AreaRange& range : params.area_rng) {
    w.put(range.lo);
    w.put(range.hi);
  }
  w.put_sized(params.cat_ids);
  w.put_sized(params.kpt_sigmas);
  w.put_varint(part.image_positions.size());
  for (size_t i = 0; i < part.image_positions.size(); ++i)
    w.put_varint(part.image_positions[i] - (i > 0 ? part.image_positions[i - 1] : 0u));
  w.put_all(part.image_ids);
  for (uint64_t count : part.gt_counts) w.put_varint(count);
  std::vector<uint64_t> per_slot(part.category_slots, 0);
  for (uint32_t slot : part.group_slot) {
    check(slot < per_slot.size(), "partial: group slot out of range");
    ++per_slot[slot];
  }
  for (uint64_t count : per_slot) w.put_varint(count);
  for (size_t g = 0; g < part.group_slot.size(); ++g) {
    const bool first = g == 0 || part.group_slot[g] != part.group_slot[g - 1];
    w.put_varint(part.group_image[g] - (first ? 0u : part.group_image[g - 1]));
    w.put_varint(part.group_detections[g]);
  }
  w.put_all(part.scores);
  w.put_all(part.matched);
  w.put_all(part.ignored);

  std::vector<uint8_t>& out = w.out;
  const uint64_t payload_size = out.size() - kHeaderSize;
  const uint64_t sum = partial_payload_checksum(std::span<const uint8_t>(out).subspan(kHeaderSize));
  const uint32_t version = kPartialFormatVersion, flags = 0;
  std::memcpy(out.data(), kMagic, 8);
  std::memcpy(out.data() + 8, &version, 4);
  std::memcpy(out.data() + 12, &flags, 4);
  std::memcpy(out.data() + 16, &payload_size, 8);
  std::memcpy(out.data() + 24, &sum, 8);
  return out;
}

PartialEvaluation partial_from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    fail(ErrorKind::kValue, "not a tallyframe partial evaluation");
  if (bytes.size() < kHeaderSize) {
    fail(ErrorKind::kValue, "truncated partial evaluation: " + std::to_string(bytes.size()) +
                                " bytes, less than its header");
  }
  uint32_t version, flags;
  uint64_t payload_size, sum;
  std::memcpy(&version, bytes.data() + 8, 4);
  std::memcpy(&flags, bytes.data() + 12, 4);
  std::memcpy(&payload_size, bytes.data() + 16, 8);
  std::memcpy(&sum, bytes.data() + 24, 8);
  if (version > kPartialFormatVersion) {
    fail(ErrorKind::kValue, "partial evaluation in format version " + std::to_string(version) +
                                "; this tallyframe reads version " +
                                std::to_string(kPartialFormatVersion) +
                                ": upgrade it to read this buffer");
  }
  if (version == 0 || flags != 0) damaged("bad header");
  if (version < kPartialFormatVersion) {
    fail(ErrorKind::kValue, "partial evaluation in format version " + std::to_string(version) +
                                ", which this tallyframe no longer reads: make it again with "
                                "this version");
  }
  const uint64_t have = bytes.size() - kHeaderSize;
  if (have < payload_size) {
    fail(ErrorKind::kValue, "truncated partial evaluation: " + std::to_string(bytes.size()) +
                                " of " + std::to_string(payload_size + kHeaderSize) + " bytes");
  }
  if (have > payload_size) {
    fail(ErrorKind::kValue,
         "partial evaluation has " + std::to_string(have - payload_size) + " trailing bytes");
  }
  const std::span<const uint8_t> payload = bytes.subspan(kHeaderSize);
  if (partial_payload_checksum(payload) != sum) damaged("checksum mismatch");

  Reader r(payload);
  PartialEvaluation part;
  EvalParams& params = part.params;
  part.fingerprint = r.get<uint64_t>();
  part.gt_digest = r.get<uint64_t>();
  const auto iou_type = r.get<uint8_t>(), use_cats = r.get<uint8_t>(), use_area = r.get<uint8_t>();
  const IouTypeTraits* stored_type = iou_type_from_byte(iou_type);
  if (stored_type == nullptr || use_cats > 1 || use_area > 1) damaged("bad parameter flags");
  params.iou_type = stored_type->type;
  params.use_cats = use_cats != 0;
  params.use_area = use_area != 0;
  // Files written before this flag hold 0 here: ranges by area, as they were.
  const auto box_area_ranges = r.get<uint8_t>();
  if (box_area_ranges > 1) damaged("bad parameter flags");
  params.box_area_ranges = box_area_ranges != 0;
  for (int i = 0; i < 4; ++i) {
    if (r.get<uint8_t>() != 0) damaged("bad padding");
  }
  part.image_count = r.get<uint64_t>();
  params.iou_thrs = r.get_sized<double>();
  params.rec_thrs = r.get_sized<double>();
  params.max_dets = r.get_sized<uint64_t>();
  const std::vector<double> bounds = r.get_all<double>(product(r.get<uint64_t>(), 2));
  for (size_t i = 0; i < bounds.size(); i += 2)
    params.area_rng.push_back(AreaRange{bounds[i], bounds[i + 1]});
  params.cat_ids = r.get_sized<int64_t>();
  params.kpt_sigmas = r.get_sized<double>();
  part.category_slots = params.use_cats ? params.cat_ids.size() : 1;
  // Each varint takes at least one byte: a count above the bytes left is damage.
  auto count_of = [&](uint64_t count) {
    if (count > r.left()) damaged("a sequence is longer than the buffer");
    return static_cast<size_t>(count);
  };
  // Positions and images are u32; a step that leaves that range is damage.
  auto step = [&](uint64_t from, uint64_t by) {
    if (by > NOT_EVALUATED - from) damaged("an image position is out of range");
    return static_cast<uint32_t>(from + by);
  };
  const size_t covered = count_of(r.get_varint());
  part.image_positions.reserve(covered);
  for (size_t i = 0; i < covered; ++i)
    part.image_positions.push_back(step(i > 0 ? part.image_positions.back() : 0, r.get_varint()));
  part.image_ids = r.get_all<int64_t>(covered);
  const size_t cells = count_of(product(part.category_slots, params.area_rng.size()));
  part.gt_counts.reserve(cells);
  for (size_t i = 0; i < cells; ++i) part.gt_counts.push_back(r.get_varint());
  std::vector<uint64_t> per_slot(count_of(part.category_slots));
  uint64_t groups = 0;
  for (uint64_t& count : per_slot) {
    count = count_of(r.get_varint());
    groups += count;
    count_of(groups);  // never beyond the bytes, so never overflowing
  }
  count_of(groups);
  uint64_t detections = 0;
  for (size_t k = 0; k < per_slot.size(); ++k) {
    for (uint64_t g = 0; g < per_slot[k]; ++g) {
      part.group_slot.push_back(static_cast<uint32_t>(k));
      part.group_image.push_back(step(g > 0 ? part.group_image.back() : 0, r.get_varint()));
      const uint64_t d = r.get_varint();
      if (d > UINT32_MAX) damaged("group detection count");
      part.group_detections.push_back(static_cast<uint32_t>(d));
      detections += d;
    }
  }
  part.scores = r.get_all<double>(detections);
  const size_t A = params.area_rng.size(), T = params.iou_thrs.size();
  if (A > 0 && T > (UINT64_MAX - 7) / A) damaged("sizes overflow");
  part.verdict_bytes = (A * T + 7) / 8;
  part.matched = r.get_all<uint8_t>(product(part.scores.size(), part.verdict_bytes));
  part.ignored = r.get_all<uint8_t>(part.matched.size());
  if (r.left() != 0) damaged("bytes left after the last field");
  check_content(part);
  return part;
}

}  // namespace tallyframe
