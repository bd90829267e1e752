// read_whole_file: open, size hint, read to the end.
#include "tallyframe/file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "tallyframe/error.hpp"

namespace tallyframe {
namespace {

[[noreturn]] void fail_os(int error) {
  fail(ErrorKind::kOs,
       std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")");
}

struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

std::unique_ptr<char[], FreeBytes> allocate_file_bytes(size_t size) {
  char* bytes = nullptr;
  if (size >= kHugePage) {
    const size_t rounded = (size + kHugePage - 1) & ~(kHugePage - 1);
    bytes = static_cast<char*>(std::aligned_alloc(kHugePage, rounded));
    if (bytes) ::madvise(bytes, rounded, MADV_HUGEPAGE);  // a hint; failure is harmless
  } else {
    bytes = static_cast<char*>(std::malloc(size ? size : 1));
  }
  if (!bytes) throw std::bad_alloc();
  return std::unique_ptr<char[], FreeBytes>(bytes);
}

FileBuffer read_whole_file(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) fail_os(EINVAL);
  const std::string name(path);
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_os(errno);
  const Fd guard{fd};
  struct stat info{};
  size_t capacity = 0;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
    capacity = static_cast<size_t>(info.st_size);
  // One byte more than the hint, so that reaching the end needs no second buffer.
  capacity += 1;
  FileBuffer buffer{allocate_file_bytes(capacity), 0};
  for (;;) {
    if (buffer.size == capacity) {
      const size_t grown = capacity * 2;
      auto bigger = allocate_file_bytes(grown);
      std::memcpy(bigger.get(), buffer.data.get(), buffer.size);
      buffer.data = std::move(bigger);
      capacity = grown;
    }
    const ssize_t n = ::read(fd, buffer.data.get() + buffer.size, capacity - buffer.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_os(errno);
    }
    if (n == 0) break;
    buffer.size += static_cast<size_t>(n);
  }
  return buffer;
}

}  // namespace tallyframe
