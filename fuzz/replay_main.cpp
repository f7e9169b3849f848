// Runs a fuzz target over every file of the folders (or the files) named on the command line,
// once each, in name order. A broken invariant aborts inside the target.
//
// With --mutate=N it also runs N inputs made from the corpus by a few random edits each (bit
// flips, byte changes, insertions of bytes that matter to the parsers, deletions, duplicated
// spans, splices of two inputs), from a fixed seed (--seed=S), for where libFuzzer is not at hand
// (GCC builds under the sanitizers).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void runOne(const std::string& data) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

std::string mutate(const std::vector<std::string>& corpus, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  std::string s = corpus[pick(corpus.size())];
  static const char kTokens[] = "\"{}[],:=+/-_ \\\n0129AQwz";
  const int edits = 1 + static_cast<int>(pick(4));
  for (int i = 0; i < edits; ++i) {
    const size_t at = pick(s.size() + 1);
    switch (pick(6)) {
      case 0:
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:
        if (!s.empty()) s[pick(s.size())] = kTokens[pick(sizeof kTokens - 1)];
        break;
      case 2:
        s.insert(at, 1, kTokens[pick(sizeof kTokens - 1)]);
        break;
      case 3:
        if (at < s.size()) s.erase(at, 1 + pick(std::min<size_t>(16, s.size() - at)));
        break;
      case 4:
        if (at < s.size())
          s.insert(at, s.substr(at, 1 + pick(std::min<size_t>(16, s.size() - at))));
        break;
      default: {
        const std::string& other = corpus[pick(corpus.size())];
        const size_t from = pick(other.size() + 1);
        s = s.substr(0, at) + other.substr(from);
      }
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> inputs;
  long mutations = 0;
  unsigned long long seed = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--mutate=", 9) == 0) {
      mutations = std::atol(argv[i] + 9);
      continue;
    }
    if (std::strncmp(argv[i], "--seed=", 7) == 0) {
      seed = std::strtoull(argv[i] + 7, nullptr, 10);
      continue;
    }
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p))
        if (e.is_regular_file()) inputs.push_back(e.path());
    } else {
      inputs.push_back(p);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs: give corpus folders or files\n");
    return 1;
  }
  std::vector<std::string> corpus;
  for (const auto& p : inputs) {
    std::ifstream in(p, std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    runOne(corpus.back());
  }
  std::mt19937_64 rng(seed);
  for (long i = 0; i < mutations; ++i) runOne(mutate(corpus, rng));
  std::printf("%zu inputs, %ld mutated\n", corpus.size(), mutations);
  return 0;
}
