// Replays saved fuzz inputs through a target without libFuzzer: each argument
// is a file or a directory of files (a missing directory replays nothing).
// Used by ctest to keep every input that ever failed, and the seed corpus,
// passing in the plain and the sanitizer builds.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

namespace {

void replay(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An exact-sized heap copy, as libFuzzer hands it over.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() ? bytes.size() : 1]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    LLVMFuzzerTestOneInput(copy.get(), bytes.size());
}

}  // namespace

int main(int argc, char **argv) {
    size_t n = 0;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg(argv[i]);
        std::error_code ec;
        if (fs::is_regular_file(arg, ec)) {
            replay(arg);
            ++n;
            continue;
        }
        if (!fs::is_directory(arg, ec)) continue;
        std::vector<fs::path> files;
        for (const auto &e : fs::directory_iterator(arg))
            if (e.is_regular_file() && e.path().filename().string()[0] != '.')
                files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto &f : files) {
            replay(f);
            ++n;
        }
    }
    std::printf("replayed %zu inputs\n", n);
    return 0;
}
