// encode / decode: NumPy masks <-> RLE dicts.
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "lib/guard.hpp"
#include "lib/numpy.hpp"
#include "lib/registry.hpp"
#include "mask/rle_dict.hpp"

namespace tallyframe::py {

// Declared ahead because each implementation reads its own signature from the Function that in
// turn points to the implementation.
extern const Function kEncodeFunction;
extern const Function kDecodeFunction;
namespace {

constexpr Parameter kEncodeParams[] = {{"mask"}};
constexpr Parameter kDecodeParams[] = {{"rle_objs"}};

// Turns each (h, w) plane of the array into one RLE dict. rle_encode wants a plane's pixels column
// by column in one block, so a plane is either used in place or gathered into that order first.
PyObject* encode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kEncodeFunction.signature, args, nargs, kwnames);
    const ArrayView mask = arguments.convert(0, to_array_of<uint8_t>);
    if (mask.ndim() != 3) raise(PyExc_ValueError, "mask must be a 3-D (h, w, n) uint8 array");
    const auto h = static_cast<size_t>(mask.dim(0));
    const auto w = static_cast<size_t>(mask.dim(1));
    const auto n = static_cast<size_t>(mask.dim(2));
    // An RLE's size is two u32, and its runs are u32 too.
    check_mask_size(h, w);
    const size_t pixels = h * w;
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    std::vector<uint8_t> gathered;
    // In Fortran order the planes lie back to back: with h = 2 and w = 3, plane 1 starts at byte 6
    // and needs no copy.
    const bool contiguous = mask.fortran_contiguous();
    if (!contiguous) gathered.resize(pixels);
    for (size_t k = 0; k < n; ++k) {
      const uint8_t* column_major;
      if (contiguous) {
        column_major = reinterpret_cast<const uint8_t*>(mask.data()) + k * pixels;
      } else {
        // Strides are byte steps and may be negative, as in a flipped view, so the offsets are
        // computed in signed npy_intp.
        const char* base = mask.data() + static_cast<npy_intp>(k) * mask.stride(2);
        for (size_t c = 0; c < w; ++c) {
          const char* column = base + static_cast<npy_intp>(c) * mask.stride(1);
          // Column c fills h bytes from c * h, and the one buffer is overwritten for each plane.
          uint8_t* out = gathered.data() + c * h;
          for (size_t r = 0; r < h; ++r)
            out[r] = static_cast<uint8_t>(column[static_cast<npy_intp>(r) * mask.stride(0)]);
        }
        column_major = gathered.data();
      }
      const Rle rle =
          rle_encode({column_major, pixels}, static_cast<uint32_t>(h), static_cast<uint32_t>(w));
      // The list takes over the new dict's reference; slots not yet filled are null, which the
      // list's deallocator accepts if a later plane throws.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), rle_to_dict(rle));
    }
    return list.release();
  });
}

PyObject* decode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kDecodeFunction.signature, args, nargs, kwnames);
    const std::vector<Rle> masks = rle_list_from_python(arguments[0]);
    if (masks.empty()) raise(PyExc_IndexError, "decode() needs at least one RLE");
    // The first mask sets the height and width of the whole result, and every mask gets a block of
    // that many pixels.
    const size_t h = masks[0].h;
    const size_t w = masks[0].w;
    const size_t pixels = h * w;
    // h * w is below 2**32, so only the product with n can wrap.
    if (pixels != 0 && masks.size() > PTRDIFF_MAX / pixels) throw std::bad_alloc();
    // The memory starts with arbitrary bytes, so the loop must write every one: the decoder
    // reports how far it got and the rest is zeroed.
    UninitialisedVector<uint8_t> out(pixels * masks.size());
    for (size_t k = 0; k < masks.size(); ++k) {
      uint8_t* block = out.data() + k * pixels;
      const size_t written = rle_decode_into(masks[k], {block, pixels});
      // With 0 pixels the buffer is empty and block null, which memset must not get.
      if (written < pixels) std::memset(block + written, 0, pixels - written);
    }
    // Column-major layout makes block k the plane [:, :, k] without a transpose.
    return array_from_vector(
        std::move(out),
        {static_cast<npy_intp>(h), static_cast<npy_intp>(w), static_cast<npy_intp>(masks.size())},
        Layout::kColumnMajor);
  });
}

}  // namespace

const Function kEncodeFunction{{"encode", nullptr, kEncodeParams}, "", encode};
const Function kDecodeFunction{{"decode", nullptr, kDecodeParams}, "", decode};

const Area kMaskCodecArea{{}, kFunctionTable<&kEncodeFunction, &kDecodeFunction>};

}  // namespace tallyframe::py
