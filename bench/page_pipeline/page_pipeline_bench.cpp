// Times the page pipeline on one book and the scan of a library; prints JSON for
// bench/page_pipeline, which compares it with the same steps done in Python Pillow.
//
//   page_pipeline_bench pages <book> <rounds>   ms per page and per cover, peak memory
//   page_pipeline_bench scan <folder> <rounds>  ms per scan and the number of books
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "library/books.h"
#include "library/images.h"
#include "library/readers.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string json_list(const std::vector<double>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s%.3f", i ? ", " : "", v[i]);
        s += buf;
    }
    return s + "]";
}

// Peak resident memory of this program image (VmHWM; ru_maxrss would carry the parent's
// peak across exec).
long peak_rss_kb() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    std::fclose(f);
    return kb;
}

int bench_pages(const char* book, int rounds) {
    pagora::images_init();
    const auto pages = pagora::get_page_list(book);
    std::vector<double> page_ms, cover_ms;
    std::size_t out_bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        pagora::OpenBook open(book);
        for (const auto& id : pages) {
            auto t0 = Clock::now();
            const std::string raw = open.read(id);
            out_bytes += pagora::resize_jpeg(raw).size();
            page_ms.push_back(ms_since(t0));
            t0 = Clock::now();
            const std::string raw2 = open.read(id);
            out_bytes += pagora::cover_jpeg(raw2).size();
            cover_ms.push_back(ms_since(t0));
        }
    }
    std::printf("{\"pages\": %zu, \"page_ms\": %s, \"cover_ms\": %s, \"peak_rss_kb\": %ld, \"out_bytes\": %zu}\n",
                pages.size(), json_list(page_ms).c_str(), json_list(cover_ms).c_str(), peak_rss_kb(),
                out_bytes);
    return 0;
}

int bench_scan(const char* folder, int rounds) {
    std::vector<double> ms;
    std::size_t n = 0;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        n = pagora::scan_books({folder});
        ms.push_back(ms_since(t0));
    }
    std::printf("{\"books\": %zu, \"scan_ms\": %s, \"peak_rss_kb\": %ld}\n", n, json_list(ms).c_str(),
                peak_rss_kb());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s pages|scan <path> <rounds>\n", argv[0]);
        return 2;
    }
    try {
        const std::string mode = argv[1];
        const int rounds = std::max(1, std::atoi(argv[3]));
        if (mode == "pages") return bench_pages(argv[2], rounds);
        if (mode == "scan") return bench_scan(argv[2], rounds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "unknown mode\n");
    return 2;
}
