// The lossless search and the quantizer on the tile corpus, beside Debian's
// optipng -o2, zopflipng and pngquant 256, in one run:
//
//   png_optimize_bench [tile folder] [tiles a set]
//
// Each subfolder of the tile folder is a set (its first N tiles in name
// order, 150 unless told). Every contender gets the same files: ours in
// this process, each tool once per set over all of the set's files (so
// that starting it costs it once). Time is CPU time: ours this process's
// (one thread), a tool's that of its process and children (pngquant held
// to one thread too). "size" is the set's total
// output bytes over its input bytes; "speed" a tool's time over ours.
//
// Lossless outputs must show exactly the input's pixels (16-bit RGBA
// compared, by our decoder) and pass PngVerify. Quantized ones are judged
// by PSNR over every pixel's RGBA of the set (a pixel transparent in both
// counts as equal whatever its colour). A tool that is missing or fails,
// an output that does not decode or verify, or lossless pixels that differ
// make the exit status 1; the goals are reported, not enforced.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "png/png_optimize.h"
#include "png/verify.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes ReadFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

void WriteFile(const fs::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

double ProcessSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double ChildSeconds() {
    rusage u;
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec * 1e-6;
}

bool HaveTool(const char* name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Runs cmd through the shell; its CPU time into *seconds. True when it exits 0.
bool Run(const std::string& cmd, double* seconds) {
    const double before = ChildSeconds();
    const int status = std::system(cmd.c_str());
    *seconds = ChildSeconds() - before;
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Tile {
    std::string name;
    Bytes file;
    std::vector<uint16_t> rgba16;
    std::vector<uint8_t> rgba8;  // empty when 8 bits do not hold it
};

// Squared error summed over a set, and its sample count, for PSNR.
struct Error {
    double sum = 0;
    double samples = 0;
    void Add(const std::vector<uint8_t>& want, const std::vector<uint8_t>& got) {
        for (size_t i = 0; i + 3 < want.size(); i += 4) {
            samples += 4;
            if (want[i + 3] == 0 && got[i + 3] == 0) continue;
            for (int c = 0; c < 4; ++c) {
                const double d = double(want[i + c]) - double(got[i + c]);
                sum += d * d;
            }
        }
    }
    double Psnr() const { return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (sum / samples)); }
};

struct Column {
    std::string name;
    bool lossless = true;
    uint64_t bytes = 0;
    double seconds = 0;
    Error error;
    bool failed = false;
    std::string why;
};

// Judges one output of a contender against its tile.
void Judge(const Tile& t, const Bytes& out, Column* col) {
    col->bytes += out.size();
    if (PngVerify(out.data(), out.size()) != PNG_VERIFY_OK) {
        col->failed = true;
        col->why = t.name + ": output does not verify";
        return;
    }
    PngRawImage raw;
    if (!PngDecodeRaw(out.data(), out.size(), &raw)) {
        col->failed = true;
        col->why = t.name + ": output does not decode";
        return;
    }
    if (col->lossless) {
        if (PngRawToRgba16(raw) != t.rgba16) {
            col->failed = true;
            col->why = t.name + ": pixels differ";
        }
        return;
    }
    std::vector<uint8_t> got;
    if (!PngRawToRgba8(raw, &got) || got.size() != t.rgba8.size()) {
        col->failed = true;
        col->why = t.name + ": output is not 8-bit RGBA of the tile's size";
        return;
    }
    col->error.Add(t.rgba8, got);
}

// A tool over every tile of the set: the command is given the tiles' paths
// in and decides the outputs' paths from out(name).
void RunTool(const std::string& tool, const std::vector<Tile>& tiles, const fs::path& in, const fs::path& outDir,
             const std::string& command, const std::function<fs::path(const std::string&)>& outPath, Column* col) {
    if (!HaveTool(tool.c_str())) {
        col->failed = true;
        col->why = tool + " is not installed (apt-get install " + (tool == "zopflipng" ? "zopfli" : tool) + ")";
        return;
    }
    fs::create_directories(outDir);
    double seconds = 0;
    if (!Run(command, &seconds)) {
        col->failed = true;
        col->why = tool + " failed";
    }
    col->seconds += seconds;
    for (const Tile& t : tiles) {
        const Bytes out = ReadFile(outPath(t.name));
        if (out.empty()) {
            col->failed = true;
            col->why = tool + " wrote nothing for " + t.name;
            continue;
        }
        Judge(t, out, col);
    }
    (void)in;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path corpus = argc > 1 ? fs::path(argv[1]) : fs::path(VEXLOR_CORPUS_DIR) / "tiles";
    const size_t perSet = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 150;
    if (!fs::is_directory(corpus)) {
        std::fprintf(stderr, "no tile folder at %s\n", corpus.c_str());
        return 1;
    }
    std::vector<fs::path> sets;
    for (const auto& e : fs::directory_iterator(corpus))
        if (e.is_directory()) sets.push_back(e.path());
    std::sort(sets.begin(), sets.end());

    const fs::path work = fs::temp_directory_path() / ("png_optimize_bench." + std::to_string(getpid()));
    bool anyFailed = false;
    bool optimizeGoal = true, quantizeGoal = true;
    std::printf("%-22s %6s %10s | %-8s %-8s %-8s %7s | %-8s %-8s %6s %6s %7s\n", "set", "tiles", "input B", "ours",
                "optipng", "zopfli", "speed", "ours256", "pq256", "PSNR", "pqPSNR", "speed");
    for (const fs::path& set : sets) {
        std::vector<fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(set))
            if (e.is_regular_file() && e.path().extension() == ".png") files.push_back(e.path());
        std::sort(files.begin(), files.end());
        if (files.size() > perSet) files.resize(perSet);
        const fs::path in = work / set.filename() / "in";
        fs::create_directories(in);
        std::vector<Tile> tiles;
        uint64_t inputBytes = 0;
        for (size_t i = 0; i < files.size(); ++i) {
            Tile t;
            char name[32];
            std::snprintf(name, sizeof name, "t%04zu.png", i);
            t.name = name;
            t.file = ReadFile(files[i]);
            PngRawImage raw;
            if (!PngDecodeRaw(t.file.data(), t.file.size(), &raw)) {
                // Every contender gets every tile: one ours cannot read fails the run.
                std::printf("  FAILED %s: our decoder refuses it\n", files[i].c_str());
                anyFailed = true;
                continue;
            }
            t.rgba16 = PngRawToRgba16(raw);
            PngRawToRgba8(raw, &t.rgba8);
            WriteFile(in / t.name, t.file);
            inputBytes += t.file.size();
            tiles.push_back(std::move(t));
        }
        std::string list;
        for (const Tile& t : tiles) list += " " + Quote((in / t.name).string());

        Column ours, optipng, zopfli, ours256, pq;
        ours.name = "ours optimize";
        optipng.name = "optipng -o2";
        zopfli.name = "zopflipng";
        ours256.name = "ours colors 256";
        pq.name = "pngquant 256";
        ours256.lossless = pq.lossless = false;

        // Ours: the lossless search, then the quantizer, each over the set.
        {
            std::vector<Bytes> outs(tiles.size());
            const double t0 = ProcessSeconds();
            for (size_t i = 0; i < tiles.size(); ++i)
                if (!PngOptimize(tiles[i].file.data(), tiles[i].file.size(), &outs[i])) outs[i].clear();
            ours.seconds = ProcessSeconds() - t0;
            for (size_t i = 0; i < tiles.size(); ++i) {
                if (outs[i].empty() || outs[i].size() > tiles[i].file.size()) {
                    ours.failed = true;
                    ours.why = tiles[i].name + (outs[i].empty() ? ": no output" : ": larger than its input");
                }
                Judge(tiles[i], outs[i], &ours);
            }
            const double t1 = ProcessSeconds();
            for (size_t i = 0; i < tiles.size(); ++i)
                if (!PngQuantize(tiles[i].file.data(), tiles[i].file.size(), 256, &outs[i])) outs[i].clear();
            ours256.seconds = ProcessSeconds() - t1;
            for (size_t i = 0; i < tiles.size(); ++i) Judge(tiles[i], outs[i], &ours256);
        }
        const fs::path optDir = work / set.filename() / "optipng";
        RunTool("optipng", tiles, in, optDir, "optipng -quiet -o2 -dir " + Quote(optDir.string()) + list,
                [&](const std::string& n) { return optDir / n; }, &optipng);
        const fs::path zopDir = work / set.filename() / "zopfli";
        {
            // zopflipng takes one file at a time: one shell runs them all.
            std::string cmd = "cd " + Quote(in.string()) + " && for f in *.png; do zopflipng -y -q \"$f\" " +
                              Quote(zopDir.string()) + "/\"$f\" >/dev/null || exit 1; done";
            RunTool("zopflipng", tiles, in, zopDir, cmd, [&](const std::string& n) { return zopDir / n; }, &zopfli);
        }
        const fs::path pqDir = work / set.filename() / "pngquant";
        {
            // pngquant writes beside its input: copies of the inputs go there first.
            fs::create_directories(pqDir);
            std::string pqList;
            for (const Tile& t : tiles) {
                fs::copy_file(in / t.name, pqDir / t.name, fs::copy_options::overwrite_existing);
                pqList += " " + Quote((pqDir / t.name).string());
            }
            // One thread, as ours runs: its OpenMP threads otherwise spin,
            // which took it 20 times the CPU time of one thread here.
            RunTool("pngquant", tiles, in, pqDir, "OMP_NUM_THREADS=1 pngquant 256 --force --ext .q.png" + pqList,
                    [&](const std::string& n) { return pqDir / (n.substr(0, n.size() - 4) + ".q.png"); }, &pq);
        }

        auto ratio = [&](const Column& c) { return double(c.bytes) / double(inputBytes); };
        std::printf("%-22s %6zu %10llu | %-8.4f %-8.4f %-8.4f %6.1fx | %-8.4f %-8.4f %6.2f %6.2f %6.2fx\n",
                    set.filename().c_str(), tiles.size(), static_cast<unsigned long long>(inputBytes), ratio(ours),
                    ratio(optipng), ratio(zopfli), optipng.seconds / ours.seconds, ratio(ours256), ratio(pq),
                    ours256.error.Psnr(), pq.error.Psnr(), pq.seconds / ours256.seconds);
        std::printf("%-22s        ms a tile: ours %.2f, optipng %.2f, zopflipng %.2f, ours 256 %.2f, pngquant %.2f\n",
                    "", 1e3 * ours.seconds / tiles.size(), 1e3 * optipng.seconds / tiles.size(),
                    1e3 * zopfli.seconds / tiles.size(), 1e3 * ours256.seconds / tiles.size(),
                    1e3 * pq.seconds / tiles.size());
        for (const Column* c : {&ours, &optipng, &zopfli, &ours256, &pq})
            if (c->failed) {
                std::printf("  FAILED %s: %s\n", c->name.c_str(), c->why.c_str());
                anyFailed = true;
            }
        if (!(ours.bytes <= optipng.bytes && optipng.seconds >= 10 * ours.seconds)) optimizeGoal = false;
        if (!(ours256.bytes <= 1.05 * pq.bytes && ours256.error.Psnr() >= pq.error.Psnr() &&
              ours256.seconds <= pq.seconds))
            quantizeGoal = false;
    }
    fs::remove_all(work);
    std::printf("\noptimize: bytes <= optipng -o2's on every set at >= 10x its speed: %s\n",
                optimizeGoal ? "met" : "not met");
    std::printf("colors 256: bytes <= 1.05x pngquant's at its PSNR or better, at its speed or better: %s\n",
                quantizeGoal ? "met" : "not met");
    return anyFailed ? 1 : 0;
}
