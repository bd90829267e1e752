// read_whole_file: open, size hint, read to the end.
//
// The read must stay stoppable: a FIFO may have no writer yet, a pipe or a device
// may never end, a network file may stall. So the file is opened without blocking,
// other than regular files are waited for with poll() in short slices, regular
// files are read in bounded chunks (large ones first in pieces on the pool), and
// the thread's checkpoint (checkpoint.hpp) runs between slices and chunks. An endless source grows
// the buffer until memory runs out (std::bad_alloc) unless the checkpoint stops it first.
//
// That is the POSIX reader. Windows has neither poll() nor non-blocking opens of
// files; there the file is read with the C library in the same bounded chunks.
#include "tallyframe/file.hpp"

#if defined(__unix__) || defined(__APPLE__)
#define TALLYFRAME_POSIX_FILES 1
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "tallyframe/checkpoint.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/thread_pool.hpp"

namespace tallyframe {
namespace {

[[noreturn]] void fail_os(int error, std::string_view path) {
  throw UserError{ErrorKind::kOs, std::strerror(error), error, std::string(path)};
}

constexpr size_t kReadChunk = size_t{64} << 20;  // per read(), between checkpoints

#if defined(TALLYFRAME_POSIX_FILES)
struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

constexpr int kWaitSliceMs = 20;  // poll() timeout of a waiting read
#endif

// Doubles the buffer when it is full.
void make_room(FileBuffer& buffer, size_t& capacity) {
  if (buffer.size < capacity) return;
  const size_t grown = capacity * 2;
  auto bigger = allocate_file_bytes(grown);
  std::memcpy(bigger.get(), buffer.data.get(), buffer.size);
  buffer.data = std::move(bigger);
  capacity = grown;
}

}  // namespace

std::unique_ptr<char[], FreeBytes> allocate_file_bytes(size_t size, bool huge_pages) {
  char* bytes = nullptr;
#if defined(__linux__)
  constexpr size_t kHugePage = size_t{2} << 20;
  if (huge_pages && size >= kHugePage) {
    const size_t rounded = (size + kHugePage - 1) & ~(kHugePage - 1);
    bytes = static_cast<char*>(std::aligned_alloc(kHugePage, rounded));
    if (bytes) ::madvise(bytes, rounded, MADV_HUGEPAGE);  // a hint; failure is harmless
  }
#else
  (void)huge_pages;
#endif
  // Elsewhere plain malloc: std::free must be able to release it (Windows has no
  // aligned_alloc), and huge pages are the kernel's choice there.
  if (bytes == nullptr) bytes = static_cast<char*>(std::malloc(size ? size : 1));
  if (!bytes) throw std::bad_alloc();
  return std::unique_ptr<char[], FreeBytes>(bytes);
}

FileBuffer file_buffer_of(std::string_view bytes) {
  FileBuffer buffer{allocate_file_bytes(bytes.size()), bytes.size()};
  if (!bytes.empty()) std::memcpy(buffer.data.get(), bytes.data(), bytes.size());
  return buffer;
}

#if defined(TALLYFRAME_POSIX_FILES)
namespace {

// Regular files from this size on are read in pieces of kReadPiece on the pool.
constexpr size_t kParallelRead = size_t{2} << 20;
constexpr size_t kReadPiece = size_t{1} << 20;

// Reads [0, size) of `fd` into `bytes` in pieces on the pool, with pread (the
// file offset stays where it was). False when a piece fails or meets the end
// early (the file shrank): the caller then reads the file again in order, which
// reports what went wrong.
bool read_in_pieces(int fd, char* bytes, size_t size) {
  std::atomic<bool> complete{true};
  const size_t pieces = (size + kReadPiece - 1) / kReadPiece;
  parallel_for(pieces, 1, [&](size_t begin, size_t end) {
    for (size_t piece = begin; piece < end && complete.load(std::memory_order_relaxed); ++piece) {
      size_t at = piece * kReadPiece;
      const size_t stop = std::min(size, at + kReadPiece);
      while (at < stop) {
        const ssize_t n = ::pread(fd, bytes + at, stop - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          complete.store(false, std::memory_order_relaxed);
          return;
        }
        at += static_cast<size_t>(n);
      }
      checkpoint();  // the caller's thread lets its signals in between pieces
    }
  });
  return complete.load();
}

}  // namespace

FileBuffer read_whole_file(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) fail_os(EINVAL, path);
  const std::string name(path);
  // O_NONBLOCK: opening a FIFO must not wait for its writer here, unstoppably.
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail_os(errno, path);
  const Fd guard{fd};
  struct stat info{};
  size_t capacity = 0;
  bool regular = false;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    regular = true;
    if (info.st_size > 0) capacity = static_cast<size_t>(info.st_size);
  }
  const size_t hint = capacity;
  const bool in_pieces = regular && hint >= kParallelRead && pool_parallelism() > 1;
  // One byte more than the hint, so that reaching the end needs no second buffer.
  capacity += 1;
  FileBuffer buffer{allocate_file_bytes(capacity, !in_pieces), 0};
  if (in_pieces && read_in_pieces(fd, buffer.data.get(), hint)) {
    // On to the real end from there, as for any file.
    if (::lseek(fd, static_cast<off_t>(hint), SEEK_SET) == static_cast<off_t>(hint))
      buffer.size = hint;
  }
  for (;;) {
    make_room(buffer, capacity);
    if (!regular) {
      // Until data or the writer's end arrives. A FIFO that never had a writer
      // reports neither, so the read waits for one, as a blocking open would.
      pollfd ready{fd, POLLIN, 0};
      const int events = ::poll(&ready, 1, kWaitSliceMs);
      if (events < 0 && errno != EINTR) fail_os(errno, path);
      if (events <= 0) {
        checkpoint();
        continue;
      }
    }
    const size_t room = std::min(capacity - buffer.size, kReadChunk);
    const ssize_t n = ::read(fd, buffer.data.get() + buffer.size, room);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        checkpoint();
        continue;
      }
      fail_os(errno, path);
    }
    if (n == 0) break;
    buffer.size += static_cast<size_t>(n);
    checkpoint();
  }
  return buffer;
}
#else
FileBuffer read_whole_file(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) fail_os(EINVAL, path);
  // The path is UTF-8: through std::filesystem it reaches the wide-character API
  // whatever the process's code page.
  std::filesystem::path name;
  try {
    name = std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
  } catch (const std::exception&) {
    fail_os(EINVAL, path);  // not UTF-8
  }
  struct File {
    std::FILE* file;
    ~File() {
      if (file) std::fclose(file);
    }
  };
#if defined(_WIN32)
  const File guard{::_wfopen(name.c_str(), L"rb")};
#else
  const File guard{std::fopen(name.c_str(), "rb")};
#endif
  if (!guard.file) fail_os(errno, path);
  std::error_code size_error;
  const auto size = std::filesystem::file_size(name, size_error);
  size_t capacity = size_error ? 1 : static_cast<size_t>(size) + 1;
  FileBuffer buffer{allocate_file_bytes(capacity), 0};
  for (;;) {
    make_room(buffer, capacity);
    const size_t room = std::min(capacity - buffer.size, kReadChunk);
    const size_t n = std::fread(buffer.data.get() + buffer.size, 1, room, guard.file);
    buffer.size += n;
    if (n < room) {
      if (std::ferror(guard.file)) fail_os(errno != 0 ? errno : EIO, path);
      break;
    }
    checkpoint();
  }
  return buffer;
}
#endif

#if defined(TALLYFRAME_POSIX_FILES)
FileStream::~FileStream() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileStream::open_regular(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) fail_os(EINVAL, path);
  path_ = std::string(path);
  // Looked at before opening: opening a FIFO and closing it unread would cut off
  // its writer.
  struct stat info{};
  if (::stat(path_.c_str(), &info) != 0) fail_os(errno, path);
  if (!S_ISREG(info.st_mode)) return false;
  int fd;
  do {
    fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail_os(errno, path);
  fd_ = fd;
  file_ = nullptr;  // the descriptor is the handle here
  if (::fstat(fd, &info) == 0 && info.st_size > 0) size_hint_ = static_cast<size_t>(info.st_size);
  return true;
}

size_t FileStream::read(char* into, size_t room) {
  for (;;) {
    const ssize_t n = ::read(fd_, into, std::min(room, kReadChunk));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        // Only a file swapped for a FIFO since it was looked at blocks.
        pollfd ready{fd_, POLLIN, 0};
        ::poll(&ready, 1, kWaitSliceMs);
        checkpoint();
        continue;
      }
      fail_os(errno, path_);
    }
    checkpoint();
    return static_cast<size_t>(n);
  }
}
#else
FileStream::~FileStream() {
  if (file_ != nullptr) std::fclose(static_cast<std::FILE*>(file_));
}

bool FileStream::open_regular(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) fail_os(EINVAL, path);
  path_ = std::string(path);
  std::filesystem::path name;
  try {
    name = std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
  } catch (const std::exception&) {
    fail_os(EINVAL, path);  // not UTF-8
  }
  std::error_code error;
  if (!std::filesystem::is_regular_file(name, error)) return false;
#if defined(_WIN32)
  file_ = ::_wfopen(name.c_str(), L"rb");
#else
  file_ = std::fopen(name.c_str(), "rb");
#endif
  if (file_ == nullptr) fail_os(errno, path);
  fd_ = -1;  // the FILE is the handle here
  const auto size = std::filesystem::file_size(name, error);
  if (!error) size_hint_ = static_cast<size_t>(size);
  return true;
}

size_t FileStream::read(char* into, size_t room) {
  auto* file = static_cast<std::FILE*>(file_);
  const size_t n = std::fread(into, 1, std::min(room, kReadChunk), file);
  if (n == 0 && std::ferror(file)) fail_os(errno != 0 ? errno : EIO, path_);
  checkpoint();
  return n;
}
#endif

}  // namespace tallyframe
