// Whole-file reading into one buffer, as every loader takes its input.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace tallyframe {

// The bytes of one file, read in a single pass; not zero-initialised beyond size.
struct FileBuffer {
  std::unique_ptr<char[]> data;
  size_t size = 0;

  const char* begin() const { return data.get(); }
};

// Reads the whole file at `path` (UTF-8 bytes, passed to the OS unchanged), sizing
// the buffer from the file's metadata and reading on to the real end.
// Errors: UserError{kOs, "<OS description> (os error N)"}, also for a path that
// holds a NUL byte (EINVAL).
FileBuffer read_whole_file(std::string_view path);

}  // namespace tallyframe
