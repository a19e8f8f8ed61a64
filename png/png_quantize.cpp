// The lossy palette: median cut over the tile's colour histogram (each box
// split where the two halves' summed squared error is least, the box of
// most error first), a few k-means rounds over the histogram, then
// Floyd-Steinberg error diffusion in serpentine order.
//
// Median cut over k-means alone or an octree: its boxes follow where the
// pixels are, so the few large flat areas of a map tile (land, water) get
// exact entries and the rest goes to the gradients; the k-means rounds
// then pull each entry to the mean of what maps to it. Both are
// deterministic, so the same tile gives the same bytes on every platform.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "png/png_optimize.h"

namespace {

struct Entry {
    uint8_t c[4];
    uint32_t count;
};

// The histogram of a tile: every distinct RGBA (a fully transparent pixel
// counts as transparent black: its colour shows nowhere).
std::vector<Entry> Histogram(const uint8_t* rgba, size_t pixels) {
    size_t slots = 1024;
    while (slots < pixels * 2) slots *= 2;
    std::vector<uint32_t> keys(slots);
    std::vector<uint32_t> where(slots, 0xFFFFFFFFu);
    std::vector<Entry> out;
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* p = rgba + 4 * i;
        uint32_t key = p[3] == 0 ? 0 : (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        size_t s = (key * 2654435761u) & (slots - 1);
        while (where[s] != 0xFFFFFFFFu && keys[s] != key) s = (s + 1) & (slots - 1);
        if (where[s] == 0xFFFFFFFFu) {
            where[s] = static_cast<uint32_t>(out.size());
            keys[s] = key;
            out.push_back({{static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                            static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)},
                           0});
        }
        ++out[where[s]].count;
    }
    return out;
}

// True when the pixels hold at most n distinct RGBA words (n <= 256).
bool FitsColours(const uint8_t* rgba, size_t pixels, unsigned n) {
    constexpr size_t kSlots = 1024;
    uint32_t keys[kSlots];
    bool used[kSlots] = {false};
    unsigned count = 0;
    uint32_t last = 0;
    for (size_t i = 0; i < pixels; ++i) {
        uint32_t c;
        std::memcpy(&c, rgba + 4 * i, 4);
        if (i > 0 && c == last) continue;  // runs cost one look
        last = c;
        size_t s = (c * 2654435761u) >> 22;
        while (used[s] && keys[s] != c) s = (s + 1) & (kSlots - 1);
        if (used[s]) continue;
        if (++count > n) return false;
        used[s] = true;
        keys[s] = c;
    }
    return true;
}

struct Box {
    size_t begin, end;
    double error;  // summed squared distance of its pixels to their mean
};

double BoxError(const std::vector<Entry>& e, size_t b, size_t end) {
    double n = 0, s[4] = {0, 0, 0, 0}, q = 0;
    for (size_t i = b; i < end; ++i) {
        const double w = e[i].count;
        n += w;
        for (int c = 0; c < 4; ++c) {
            s[c] += w * e[i].c[c];
            q += w * e[i].c[c] * e[i].c[c];
        }
    }
    return q - (s[0] * s[0] + s[1] * s[1] + s[2] * s[2] + s[3] * s[3]) / n;
}

// Splits box at the channel and place of least summed error; false when
// it holds one colour.
bool Split(std::vector<Entry>& e, const Box& box, Box* left, Box* right) {
    if (box.end - box.begin < 2) return false;
    // The channel of widest weighted spread.
    double n = 0, s[4] = {0, 0, 0, 0}, q[4] = {0, 0, 0, 0};
    for (size_t i = box.begin; i < box.end; ++i)
        for (int c = 0; c < 4; ++c) {
            s[c] += static_cast<double>(e[i].count) * e[i].c[c];
            q[c] += static_cast<double>(e[i].count) * e[i].c[c] * e[i].c[c];
        }
    for (size_t i = box.begin; i < box.end; ++i) n += e[i].count;
    int axis = 0;
    double widest = -1;
    for (int c = 0; c < 4; ++c) {
        const double v = q[c] - s[c] * s[c] / n;
        if (v > widest) {
            widest = v;
            axis = c;
        }
    }
    std::sort(e.begin() + box.begin, e.begin() + box.end, [axis](const Entry& a, const Entry& b) {
        if (a.c[axis] != b.c[axis]) return a.c[axis] < b.c[axis];
        return std::memcmp(a.c, b.c, 4) < 0;  // a total order: the same split everywhere
    });
    // Prefix sums along the sorted run; the split between i-1 and i.
    double ln = 0, ls[4] = {0, 0, 0, 0}, lq = 0, tq = 0;
    for (size_t i = box.begin; i < box.end; ++i)
        for (int c = 0; c < 4; ++c) tq += static_cast<double>(e[i].count) * e[i].c[c] * e[i].c[c];
    double best = -1;
    size_t at = box.begin + 1;
    for (size_t i = box.begin + 1; i < box.end; ++i) {
        const Entry& p = e[i - 1];
        ln += p.count;
        for (int c = 0; c < 4; ++c) {
            ls[c] += static_cast<double>(p.count) * p.c[c];
            lq += static_cast<double>(p.count) * p.c[c] * p.c[c];
        }
        if (e[i].c[axis] == p.c[axis]) continue;  // split only between distinct values
        const double rn = n - ln;
        double lm = 0, rm = 0;
        for (int c = 0; c < 4; ++c) {
            lm += ls[c] * ls[c];
            rm += (s[c] - ls[c]) * (s[c] - ls[c]);
        }
        const double err = (lq - lm / ln) + ((tq - lq) - rm / rn);
        if (best < 0 || err < best) {
            best = err;
            at = i;
        }
    }
    if (best < 0) at = box.begin + (box.end - box.begin) / 2;
    *left = {box.begin, at, BoxError(e, box.begin, at)};
    *right = {at, box.end, BoxError(e, at, box.end)};
    return true;
}

struct Colour {
    float c[4];
};

// The nearest palette entry by squared RGBA distance: the entries sorted by
// green, searched outwards from the query's green until the green distance
// alone exceeds the best.
class Nearest {
public:
    explicit Nearest(const std::vector<Colour>& palette) : m_palette(palette), m_order(palette.size()) {
        for (size_t i = 0; i < m_order.size(); ++i) m_order[i] = static_cast<uint16_t>(i);
        std::sort(m_order.begin(), m_order.end(), [&](uint16_t a, uint16_t b) {
            if (palette[a].c[1] != palette[b].c[1]) return palette[a].c[1] < palette[b].c[1];
            return a < b;
        });
        for (uint16_t i : m_order) m_green.push_back(palette[i].c[1]);
    }
    unsigned Find(const float* q) const {
        const size_t n = m_order.size();
        size_t mid = std::lower_bound(m_green.begin(), m_green.end(), q[1]) - m_green.begin();
        float best = 1e30f;
        unsigned bestIndex = m_order[mid < n ? mid : n - 1];
        size_t lo = mid, hi = mid;
        while (lo > 0 || hi < n) {
            if (hi < n) {
                const float dg = m_green[hi] - q[1];
                if (dg * dg >= best) {
                    hi = n;
                } else {
                    Try(m_order[hi], q, &best, &bestIndex);
                    ++hi;
                }
            }
            if (lo > 0) {
                const float dg = q[1] - m_green[lo - 1];
                if (dg * dg >= best) {
                    lo = 0;
                } else {
                    Try(m_order[lo - 1], q, &best, &bestIndex);
                    --lo;
                }
            }
        }
        return bestIndex;
    }

private:
    void Try(unsigned i, const float* q, float* best, unsigned* bestIndex) const {
        const float* p = m_palette[i].c;
        const float d0 = p[0] - q[0], d1 = p[1] - q[1], d2 = p[2] - q[2], d3 = p[3] - q[3];
        const float d = d0 * d0 + d1 * d1 + d2 * d2 + d3 * d3;
        if (d < *best || (d == *best && i < *bestIndex)) {
            *best = d;
            *bestIndex = i;
        }
    }
    const std::vector<Colour>& m_palette;
    std::vector<uint16_t> m_order;
    std::vector<float> m_green;
};

// How much of each pixel's error is passed on: all of it makes noise that
// costs bytes and PSNR, none leaves bands in the gradients. Half, on the
// corpus's relief tiles, gave 3 % fewer bytes and 1.6 dB more than all.
constexpr float kDiffusion = 0.5f;
// An error is passed on only up to this much a channel, so that one
// unmatched pixel does not smear across a flat area.
constexpr float kErrorCap = 32.0f;
constexpr int kRefineRounds = 3;

std::vector<Colour> Palette(std::vector<Entry>& hist, unsigned colors) {
    std::vector<Box> boxes{{0, hist.size(), BoxError(hist, 0, hist.size())}};
    while (boxes.size() < colors) {
        size_t pick = boxes.size();
        for (size_t i = 0; i < boxes.size(); ++i)
            if (boxes[i].end - boxes[i].begin > 1 && (pick == boxes.size() || boxes[i].error > boxes[pick].error))
                pick = i;
        if (pick == boxes.size()) break;
        Box left, right;
        if (!Split(hist, boxes[pick], &left, &right)) break;
        boxes[pick] = left;
        boxes.push_back(right);
    }
    std::vector<Colour> palette;
    for (const Box& b : boxes) {
        double n = 0, s[4] = {0, 0, 0, 0};
        for (size_t i = b.begin; i < b.end; ++i) {
            n += hist[i].count;
            for (int c = 0; c < 4; ++c) s[c] += static_cast<double>(hist[i].count) * hist[i].c[c];
        }
        Colour col;
        for (int c = 0; c < 4; ++c) col.c[c] = static_cast<float>(std::round(s[c] / n));
        palette.push_back(col);
    }
    // k-means over the histogram, entries rounded to whole samples as the
    // file will hold them.
    for (int round = 0; round < kRefineRounds; ++round) {
        Nearest nearest(palette);
        std::vector<double> sum(palette.size() * 4, 0.0), count(palette.size(), 0.0);
        for (const Entry& e : hist) {
            const float q[4] = {float(e.c[0]), float(e.c[1]), float(e.c[2]), float(e.c[3])};
            const unsigned k = nearest.Find(q);
            count[k] += e.count;
            for (int c = 0; c < 4; ++c) sum[4 * k + c] += static_cast<double>(e.count) * e.c[c];
        }
        for (size_t k = 0; k < palette.size(); ++k)
            if (count[k] > 0)
                for (int c = 0; c < 4; ++c) palette[k].c[c] = static_cast<float>(std::round(sum[4 * k + c] / count[k]));
    }
    // Fully transparent stays fully transparent, and opaque opaque.
    for (Colour& p : palette) {
        if (p.c[3] < 1) p.c[0] = p.c[1] = p.c[2] = p.c[3] = 0;
    }
    return palette;
}

}  // namespace

std::vector<uint8_t> PngQuantizeRgba(const uint8_t* rgba, uint32_t width, uint32_t height, unsigned colors,
                                     const PngOptimizeOptions& options) {
    if (width == 0 || height == 0 || rgba == nullptr) return {};
    colors = std::min(256u, std::max(2u, colors));
    const size_t pixels = size_t{width} * height;
    std::vector<Entry> hist = Histogram(rgba, pixels);
    if (hist.size() <= colors) {
        // Exact when the colours fit without the histogram's merging of the
        // transparent ones.
        const bool fits = FitsColours(rgba, pixels, colors);
        if (fits) return PngOptimizeRgba(rgba, width, height, options);
    }
    const std::vector<Colour> palette = Palette(hist, colors);
    const Nearest nearest(palette);

    std::vector<uint8_t> out(pixels * 4);
    // Error rows: this one and the next, two spare pixels at each end.
    std::vector<float> cur((width + 2) * 4, 0.0f), next((width + 2) * 4, 0.0f);
    for (uint32_t y = 0; y < height; ++y) {
        const bool forward = (y & 1) == 0;
        std::fill(next.begin(), next.end(), 0.0f);
        for (uint32_t step = 0; step < width; ++step) {
            const uint32_t x = forward ? step : width - 1 - step;
            const uint8_t* p = rgba + 4 * (size_t{y} * width + x);
            float* e = &cur[(x + 1) * 4];
            float want[4];
            for (int c = 0; c < 4; ++c) want[c] = std::min(255.0f, std::max(0.0f, p[c] + e[c]));
            const unsigned k = nearest.Find(want);
            uint8_t* o = &out[4 * (size_t{y} * width + x)];
            for (int c = 0; c < 4; ++c) o[c] = static_cast<uint8_t>(palette[k].c[c]);
            const int dir = forward ? 1 : -1;
            for (int c = 0; c < 4; ++c) {
                float err = (want[c] - palette[k].c[c]) * kDiffusion;
                err = std::min(kErrorCap, std::max(-kErrorCap, err));
                cur[(x + 1 + dir) * 4 + c] += err * (7.0f / 16);
                next[(x + 1 - dir) * 4 + c] += err * (3.0f / 16);
                next[(x + 1) * 4 + c] += err * (5.0f / 16);
                next[(x + 1 + dir) * 4 + c] += err * (1.0f / 16);
            }
        }
        cur.swap(next);
    }
    return PngOptimizeRgba(out.data(), width, height, options);
}

bool PngQuantize(const uint8_t* file, size_t size, unsigned colors, std::vector<uint8_t>* out,
                 const PngOptimizeOptions& options) {
    out->clear();
    PngRawImage raw;
    std::vector<uint8_t> rgba;
    if (!PngDecodeRaw(file, size, &raw) || !PngRawToRgba8(raw, &rgba)) return false;
    // Colours that fit: the lossless search of the file, which also tries
    // its palette's order and keeps it when nothing is smaller.
    const bool fits = FitsColours(rgba.data(), size_t{raw.width} * raw.height, std::min(256u, std::max(2u, colors)));
    if (fits) return PngOptimize(file, size, out, options);
    *out = PngQuantizeRgba(rgba.data(), raw.width, raw.height, colors, options);
    return !out->empty();
}
