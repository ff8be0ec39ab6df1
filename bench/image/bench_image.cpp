// Loading a 1 MiB TI-Text file into the image, side by side with srec_cat
// converting the same file to binary. Both read the file from disk; the
// srec_cat figure includes starting the process, as a user would run it.
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "image/firmware_image.h"

namespace {

using Clock = std::chrono::steady_clock;

// The fixed seed makes every run produce the same file. Data starts at 0x8000 with 16 bytes per
// line, and each byte adds three characters. Output stops once fewer than 64 characters remain to
// the target, then the end marker "q" is added.
std::string MakeTIText(std::size_t targetBytes) {
    std::mt19937 rng(1);
    std::string s;
    s.reserve(targetBytes + 64);
    uint32_t address = 0x8000;
    auto record = [&](uint32_t start) {
        char h[16];
        std::snprintf(h, sizeof h, "@%X\n", static_cast<unsigned>(start));
        s += h;
    };
    record(address);
    std::size_t inLine = 0;
    while (s.size() + 64 < targetBytes) {
        // This matches only once: 0x8000 to 0xFA00 is 31232 bytes, about 94 KB of text, and
        // afterwards the address is above 0xFA00. The 16 iterations write 32 bytes, filling 0xFFE0
        // through 0xFFFF.
        if (address == 0xFA00) {
            // The device range stays free; the vectors, then the upper flash.
            s += "\n@FFE0\n";
            for (int i = 0; i < 16; ++i) s += "22 81 ";
            s += "\n";
            address = 0x10000;
            record(address);
            inLine = 0;
        }
        char b[4];
        std::snprintf(b, sizeof b, "%02X", static_cast<unsigned>(rng() & 0xFF));
        s += b;
        // Counting bytes on the line puts a newline after every 16th byte and a space after the
        // others.
        s += (++inLine % 16 == 0) ? '\n' : ' ';
        ++address;
    }
    s += "\nq\n";
    return s;
}

// The vector is taken by value, so sorting does not disturb the caller. The element at size/2 is
// the upper middle; with 15 runs that is index 7. Callers pass only non-empty vectors.
double MedianMs(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    char dir[] = "/tmp/quarbsl-bench-image-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string txt = std::string(dir) + "/bench 1.00.txt";
    const std::string bin = std::string(dir) + "/bench.bin";
    // 1 << 20 is 1048576 characters.
    const std::string text = MakeTIText(1 << 20);
    if (std::FILE* f = std::fopen(txt.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }

    // The same image object loads the same file in each of the 15 runs.
    const int runs = 15;
    FirmwareImage image(nullptr);
    std::vector<double> ours;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        const ImageFileResult r = image.BSLLoadTIFile(txt.c_str());
        // The time is recorded before the result is checked, but a failure ends the program before
        // anything is printed.
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (r.Failed()) {
            std::fprintf(stderr, "BSLLoadTIFile returned %d\n", r.Code());
            return 1;
        }
    }

    std::string srecCat = QUARBSL_SREC_CAT;
    std::vector<double> theirs;
    // An empty path, or one holding the NOTFOUND marker, means srec_cat is unavailable, and its
    // line reports that.
    if (!srecCat.empty() && srecCat.find("NOTFOUND") == std::string::npos) {
        // Each path is wrapped in single quotes because txt contains a space.
        const std::string cmd = "'" + srecCat + "' '" + txt + "' -ti_txt -o '" + bin + "' -binary";
        for (int i = 0; i < runs; ++i) {
            const auto t0 = Clock::now();
            const int r = std::system(cmd.c_str());
            theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (r != 0) {
                std::fprintf(stderr, "srec_cat failed\n");
                // One failed run discards all srec_cat samples, so no ratio is printed.
                theirs.clear();
                break;
            }
        }
    }

    std::printf("TI-Text file: %zu bytes, image text %u characters, %d runs each (median)\n", text.size(),
                image.imageLength, runs);
    std::printf("  BSLLoadTIFile          %8.2f ms\n", MedianMs(ours));
    if (theirs.empty()) {
        std::printf("  srec_cat to binary     not available\n");
    } else {
        std::printf("  srec_cat to binary     %8.2f ms\n", MedianMs(theirs));
        // A ratio above 1 means srec_cat took longer than BSLLoadTIFile.
        std::printf("  ratio srec_cat / ours  %8.2f\n", MedianMs(theirs) / MedianMs(ours));
    }
    std::remove(txt.c_str());
    std::remove(bin.c_str());
    // The directory can only be removed once both files are gone; when srec_cat never ran, the
    // remove of bin simply fails.
    rmdir(dir);
    return 0;
}
