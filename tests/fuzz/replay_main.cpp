// Runs the fuzz target once over each file given (or each file in each
// directory given), without libFuzzer: the seed corpus as a regression test
// in the ordinary builds. A fault aborts, which fails the test.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    if (!std::filesystem::is_directory(arg)) {
      files.push_back(arg);
      continue;
    }
    for (const auto& entry : std::filesystem::directory_iterator(arg)) files.push_back(entry.path());
  }
  if (files.empty()) {
    std::fprintf(stderr, "registry_fuzz_replay: no input files\n");
    return 1;
  }
  for (const auto& file : files) run_file(file);
  std::printf("%zu inputs replayed\n", files.size());
  return 0;
}
