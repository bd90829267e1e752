// Whole-file reads: the bytes as written, whichever way the file is read (in
// pieces on the pool, or in order on one thread).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "check.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/file.hpp"
#include "tallyframe/thread_pool.hpp"

using namespace tallyframe;

namespace {

std::string temp_path(const char* name) {
  return (std::filesystem::temp_directory_path() /
          (std::string("tallyframe_test_file_") + std::to_string(std::random_device{}()) + name))
      .string();
}

std::string random_bytes(size_t size, uint32_t seed) {
  testing::Rng rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
  return bytes;
}

}  // namespace

// Sizes around the piece size (1 MiB) and the size from which files are read in
// pieces (2 MiB), on one thread and on the whole pool.
TEST(files_read_as_written) {
  const size_t mib = size_t{1} << 20;
  const size_t sizes[] = {0, 1, 2 * mib - 1, 2 * mib, 2 * mib + 1, 5 * mib + 12345, 8 * mib};
  const std::string path = temp_path("sizes");
  for (const size_t size : testing::rows(sizes)) {
    const std::string bytes = random_bytes(size, static_cast<uint32_t>(size));
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    for (const size_t limit : {size_t{1}, size_t{0}}) {
      set_pool_thread_limit(limit);
      const FileBuffer file = read_whole_file(path);
      CHECK_EQ(file.size, size);
      CHECK(file.size == size && std::string(file.begin(), file.size) == bytes);
    }
  }
  set_pool_thread_limit(0);
  std::remove(path.c_str());
}

TEST(missing_file_is_an_os_error) {
  const std::string path = temp_path("missing");
  std::string message;
  try {
    read_whole_file(path);
  } catch (const UserError& e) {
    message = e.message;
  }
  CHECK_EQ(message, std::string("No such file or directory"));
}

TEST_MAIN()
