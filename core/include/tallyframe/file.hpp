// Whole-file reading into one buffer, as every loader takes its input.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace tallyframe {

struct FreeBytes {
  void operator()(char* p) const { std::free(p); }
};

// The bytes of one file, read in a single pass; not zero-initialised beyond size.
struct FileBuffer {
  std::unique_ptr<char[], FreeBytes> data;
  size_t size = 0;

  const char* begin() const { return data.get(); }
};

// An uninitialised buffer of `size` bytes for file contents. Large buffers are
// backed by transparent huge pages where the system offers them (`huge_pages`):
// filling a fresh buffer on one thread is otherwise dominated by one page fault
// per 4 KiB.
std::unique_ptr<char[], FreeBytes> allocate_file_bytes(size_t size, bool huge_pages = true);

// A buffer holding a copy of `bytes`: a document that is not a file, read as one.
FileBuffer file_buffer_of(std::string_view bytes);

// Reads the whole file at `path` (UTF-8 bytes, passed to the OS unchanged), sizing
// the buffer from the file's metadata and reading on to the real end. FIFOs, pipes
// and devices are read as they deliver, waiting for a FIFO's writer. The thread's
// checkpoint (checkpoint.hpp) runs between reads and every 20 ms of waiting; what
// it throws ends the read. A large regular file is read in pieces on the pool
// (POSIX), into ordinary pages: each thread takes its own pages' faults, where a
// huge page's fault may wait for the kernel to compact memory.
// Errors: UserError{kOs, "<OS description>", errno, path}, also for a path that
// holds a NUL byte (EINVAL); std::bad_alloc when the file outgrows memory.
FileBuffer read_whole_file(std::string_view path);

}  // namespace tallyframe
