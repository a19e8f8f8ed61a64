// The lossless search: every exact form the pixels allow (palette in
// three orders, grey, key colour, truecolour; the lowest depth of each)
// times filter 0 and (but for palettes) the per-row choice, each compressed with runs only
// (final) and screened at a fast level of the search; the best screened
// pair is compressed again thoroughly, and the smallest file wins.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "png/deflate.h"
#include "png/png_internal.h"
#include "png/png_optimize.h"
#include "png/verify.h"

namespace {

// What a screening compression is run at: its ranking of forms and filters
// mostly agrees with the thorough level's, at many times its speed.
constexpr int kScreenLevel = 4;

uint32_t Pack(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A small open-addressed set of RGBA words that gives up past 256 entries.
class ColourTable {
public:
    ColourTable() : m_keys(kSlots, 0), m_used(kSlots, 0), m_index(kSlots, 0) {}
    // The colour's slot index in first-seen order, or -1 once more than 256.
    int Add(uint32_t c) {
        size_t s = Hash(c);
        while (m_used[s]) {
            if (m_keys[s] == c) return m_index[s];
            s = (s + 1) & (kSlots - 1);
        }
        if (m_colours.size() == 256) return -1;
        m_used[s] = 1;
        m_keys[s] = c;
        m_index[s] = static_cast<uint16_t>(m_colours.size());
        m_colours.push_back(c);
        return m_index[s];
    }
    int Find(uint32_t c) const {
        size_t s = Hash(c);
        while (m_used[s]) {
            if (m_keys[s] == c) return m_index[s];
            s = (s + 1) & (kSlots - 1);
        }
        return -1;
    }
    const std::vector<uint32_t>& colours() const { return m_colours; }

private:
    static constexpr size_t kSlots = 1024;
    static size_t Hash(uint32_t c) { return (c * 2654435761u) >> 22; }
    std::vector<uint32_t> m_keys;
    std::vector<uint8_t> m_used;
    std::vector<uint16_t> m_index;
    std::vector<uint32_t> m_colours;
};

struct Facts {
    bool opaque = true;
    bool grey = true;
    bool binaryAlpha = true;  // every alpha 0 or 255
    bool fewColours = true;   // at most 256
    bool keyable = false;     // one colour alone is transparent, the rest opaque
    uint32_t keyRgb = 0;
    std::vector<uint32_t> colours;   // first-seen order, when fewColours
    std::vector<uint32_t> counts;    // pixels of each
    std::vector<uint16_t> indexOf;   // per pixel, when fewColours
};

Facts Survey(const uint8_t* rgba, size_t pixels) {
    Facts f;
    ColourTable table;
    f.indexOf.resize(pixels);
    bool haveKey = false;
    uint32_t last = 0;
    int lastIndex = -1;
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* p = rgba + 4 * i;
        const uint32_t c = Pack(p);
        if (p[0] != p[1] || p[1] != p[2]) f.grey = false;
        if (p[3] != 255) {
            f.opaque = false;
            if (p[3] != 0) f.binaryAlpha = false;
        }
        if (p[3] == 0) {
            if (!haveKey) {
                haveKey = true;
                f.keyRgb = c >> 8;
            } else if ((c >> 8) != f.keyRgb) {
                f.binaryAlpha = false;  // two transparent colours: no single key
            }
        }
        if (f.fewColours) {
            if (lastIndex < 0 || c != last) {
                lastIndex = table.Add(c);
                last = c;
                if (lastIndex < 0) f.fewColours = false;
            }
            if (lastIndex >= 0) f.indexOf[i] = static_cast<uint16_t>(lastIndex);
        }
    }
    if (haveKey && f.binaryAlpha) {
        // The key must not also be the colour of an opaque pixel.
        f.keyable = true;
        for (size_t i = 0; i < pixels && f.keyable; ++i)
            if (rgba[4 * i + 3] == 255 && (Pack(rgba + 4 * i) >> 8) == f.keyRgb) f.keyable = false;
    }
    if (f.fewColours) {
        f.colours = table.colours();
        f.counts.assign(f.colours.size(), 0);
        for (uint16_t i : f.indexOf) ++f.counts[i];
    } else {
        f.indexOf.clear();
    }
    return f;
}

// One exact form of the pixels, ready for PngEncode.
struct Form {
    PngEncodeImage image;
    std::vector<uint8_t> rows, palette, trns;
    std::vector<PngFilterChoice> filters;  // worth trying on it
    void Bind(uint32_t w, uint32_t h, uint8_t type, uint8_t depth, size_t stride) {
        image.width = w;
        image.height = h;
        image.colorType = type;
        image.bitDepth = depth;
        image.rows = rows.data();
        image.stride = stride;
        image.palette = palette.empty() ? nullptr : palette.data();
        image.paletteCount = static_cast<unsigned>(palette.size() / 3);
        image.trns = trns.empty() ? nullptr : trns.data();
        image.trnsSize = trns.size();
    }
};

uint8_t DepthFor(size_t values) { return values <= 2 ? 1 : values <= 4 ? 2 : values <= 16 ? 4 : 8; }

void PutBits(uint8_t* row, uint32_t x, unsigned depth, unsigned value) {
    if (depth == 8) {
        row[x] = static_cast<uint8_t>(value);
        return;
    }
    const unsigned bit = x * depth;
    row[bit >> 3] |= static_cast<uint8_t>(value << (8 - depth - (bit & 7)));
}

const std::vector<PngFilterChoice> kLowFilters = {PngFilterChoice::kNone, PngFilterChoice::kMinSum};
// Indices are no samples: differences of neighbours mean nothing, and the
// per-row choice never beat filter 0 on a palette tile of the corpus.
const std::vector<PngFilterChoice> kPaletteFilters = {PngFilterChoice::kNone};
// Paeth or Up on every row never won on the corpus tiles.
const std::vector<PngFilterChoice> kByteFilters = {PngFilterChoice::kNone, PngFilterChoice::kMinSum};

// A palette form with its entries in the order given (a permutation of the
// colours' first-seen indices).
Form PaletteForm(const Facts& f, const std::vector<uint16_t>& order, uint32_t w, uint32_t h) {
    Form form;
    const size_t n = f.colours.size();
    std::vector<uint16_t> slot(n);
    for (size_t k = 0; k < n; ++k) slot[order[k]] = static_cast<uint16_t>(k);
    size_t trnsCount = 0;
    for (size_t k = 0; k < n; ++k) {
        const uint32_t c = f.colours[order[k]];
        form.palette.push_back(static_cast<uint8_t>(c >> 24));
        form.palette.push_back(static_cast<uint8_t>(c >> 16));
        form.palette.push_back(static_cast<uint8_t>(c >> 8));
        form.trns.push_back(static_cast<uint8_t>(c));
        if ((c & 0xFF) != 255) trnsCount = k + 1;
    }
    form.trns.resize(trnsCount);
    const uint8_t depth = DepthFor(n);
    const size_t stride = static_cast<size_t>(PngRowBytes(w, depth));
    form.rows.assign(stride * h, 0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            PutBits(form.rows.data() + y * stride, x, depth, slot[f.indexOf[size_t{y} * w + x]]);
    form.filters = kPaletteFilters;
    form.Bind(w, h, 3, depth, stride);
    return form;
}

// Transparent entries first (the tRNS chunk ends at the last of them), the
// rest as given.
std::vector<uint16_t> TransparentFirst(const Facts& f, std::vector<uint16_t> order) {
    std::stable_partition(order.begin(), order.end(), [&](uint16_t i) { return (f.colours[i] & 0xFF) != 255; });
    return order;
}

// hint: RGBA words in the order a palette of the input held them, or none.
void AddPaletteForms(const Facts& f, const std::vector<uint32_t>& hint, uint32_t w, uint32_t h,
                     std::vector<Form>* forms) {
    std::vector<uint16_t> seen(f.colours.size());
    std::iota(seen.begin(), seen.end(), 0);
    forms->push_back(PaletteForm(f, TransparentFirst(f, seen), w, h));
    if (!hint.empty()) {
        // The input's own order (its maker may have sorted it well), the
        // colours it lacks at the end.
        std::vector<uint16_t> given = seen;
        auto rank = [&](uint16_t i) {
            return static_cast<size_t>(std::find(hint.begin(), hint.end(), f.colours[i]) - hint.begin());
        };
        std::vector<size_t> ranks(f.colours.size());
        for (uint16_t i : seen) ranks[i] = rank(i);
        std::stable_sort(given.begin(), given.end(), [&](uint16_t a, uint16_t b) { return ranks[a] < ranks[b]; });
        if (given != seen) forms->push_back(PaletteForm(f, TransparentFirst(f, given), w, h));
    }
    if (f.colours.size() > 2) {
        // The most frequent colours on the smallest indices: runs of the
        // common ones look alike to the match finder.
        std::vector<uint16_t> popular = seen;
        std::stable_sort(popular.begin(), popular.end(), [&](uint16_t a, uint16_t b) { return f.counts[a] > f.counts[b]; });
        forms->push_back(PaletteForm(f, TransparentFirst(f, popular), w, h));
    }
}

// Grey at the lowest depth whose ramp holds every grey value (the key too).
void AddGreyForm(const Facts& f, const uint8_t* rgba, uint32_t w, uint32_t h, std::vector<Form>* forms) {
    const size_t pixels = size_t{w} * h;
    const bool key = !f.opaque && f.keyable;
    if (!f.opaque && !key) {
        // Grey and alpha, 8 bits each.
        Form form;
        form.rows.resize(pixels * 2);
        for (size_t i = 0; i < pixels; ++i) {
            form.rows[2 * i] = rgba[4 * i];
            form.rows[2 * i + 1] = rgba[4 * i + 3];
        }
        form.filters = kByteFilters;
        form.Bind(w, h, 4, 8, size_t{w} * 2);
        forms->push_back(std::move(form));
        return;
    }
    unsigned depth = 1;
    for (; depth < 8; depth *= 2) {
        const unsigned step = 255 / ((1u << depth) - 1);
        bool fits = true;
        for (size_t i = 0; i < pixels && fits; ++i) fits = rgba[4 * i] % step == 0;
        if (fits) break;
    }
    const unsigned step = 255 / ((1u << depth) - 1);
    Form form;
    const size_t stride = static_cast<size_t>(PngRowBytes(w, depth));
    form.rows.assign(stride * h, 0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            PutBits(form.rows.data() + y * stride, x, depth, rgba[4 * (size_t{y} * w + x)] / step);
    if (key) {
        const unsigned k = (f.keyRgb & 0xFF) / step;
        form.trns = {static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)};
    }
    form.filters = depth < 8 ? kLowFilters : kByteFilters;
    form.Bind(w, h, 0, static_cast<uint8_t>(depth), stride);
    forms->push_back(std::move(form));
}

void AddTruecolourForm(const Facts& f, const uint8_t* rgba, uint32_t w, uint32_t h, std::vector<Form>* forms) {
    const size_t pixels = size_t{w} * h;
    Form form;
    if (f.opaque || f.keyable) {
        form.rows.resize(pixels * 3);
        for (size_t i = 0; i < pixels; ++i) std::memcpy(&form.rows[3 * i], rgba + 4 * i, 3);
        if (!f.opaque)
            form.trns = {0, static_cast<uint8_t>(f.keyRgb >> 16), 0, static_cast<uint8_t>(f.keyRgb >> 8), 0,
                         static_cast<uint8_t>(f.keyRgb)};
        form.filters = kByteFilters;
        form.Bind(w, h, 2, 8, size_t{w} * 3);
    } else {
        form.rows.assign(rgba, rgba + pixels * 4);
        form.filters = kByteFilters;
        form.Bind(w, h, 6, 8, size_t{w} * 4);
    }
    forms->push_back(std::move(form));
}

// The smallest file of forms: each form and filter compressed with near
// matches (its size final) and screened fast with the search; the best
// pair of the search is compressed again at the level (at 9 by the
// optimal parse).
std::vector<uint8_t> Search(const std::vector<Form>& forms, int level) {
    std::vector<uint8_t> best, screened, trial;
    const Form* bestForm = nullptr;
    PngFilterChoice bestFilter = PngFilterChoice::kNone;
    for (const Form& form : forms) {
        for (PngFilterChoice filter : form.filters) {
            PngEncodeOptions o;
            o.filter = filter;
            o.method = PngDeflateMethod::kNear;
            if (PngEncode(form.image, o, &trial) == PngEncodeResult::kOk && (best.empty() || trial.size() < best.size()))
                best.swap(trial);
            o.method = PngDeflateMethod::kSearch;
            o.level = std::min(kScreenLevel, level);
            if (PngEncode(form.image, o, &trial) != PngEncodeResult::kOk) continue;
            if (screened.empty() || trial.size() < screened.size()) {
                screened.swap(trial);
                bestForm = &form;
                bestFilter = filter;
            }
        }
    }
    if (!screened.empty() && (best.empty() || screened.size() < best.size())) best = screened;
    if (bestForm && level > kScreenLevel) {
        // At 9 the optimal parse alone: with chains of four-byte hashes it
        // finds the far matches of flat tiles that the search's long chains
        // did, at a fraction of their time.
        PngEncodeOptions o;
        o.level = level;
        o.filter = bestFilter;
        o.method = level >= kDeflateThorough ? PngDeflateMethod::kOptimal : PngDeflateMethod::kSearch;
        if (PngEncode(bestForm->image, o, &trial) == PngEncodeResult::kOk && trial.size() < best.size()) best.swap(trial);
    }
    return best;
}

}  // namespace

namespace {

std::vector<uint8_t> OptimizeRgba(const uint8_t* rgba, uint32_t width, uint32_t height,
                                  const std::vector<uint32_t>& paletteHint, const PngOptimizeOptions& options) {
    if (width == 0 || height == 0 || rgba == nullptr) return {};
    const Facts f = Survey(rgba, size_t{width} * height);
    std::vector<Form> forms;
    if (f.fewColours) AddPaletteForms(f, paletteHint, width, height, &forms);
    if (f.grey) AddGreyForm(f, rgba, width, height, &forms);
    // Truecolour can win only where no palette holds the pixels, or where
    // the palette costs more than the samples (a handful of pixels).
    if (!f.fewColours || size_t{width} * height <= 256) AddTruecolourForm(f, rgba, width, height, &forms);
    return Search(forms, options.level);
}

}  // namespace

std::vector<uint8_t> PngOptimizeRgba(const uint8_t* rgba, uint32_t width, uint32_t height,
                                     const PngOptimizeOptions& options) {
    return OptimizeRgba(rgba, width, height, {}, options);
}

namespace {

// The file as it is, less every ancillary chunk but tRNS (none of them
// changes a pixel): the same image data without a new compression.
std::vector<uint8_t> Stripped(const uint8_t* file, size_t size) {
    std::vector<uint8_t> out(file, file + kPngSignatureSize);
    size_t at = kPngSignatureSize;
    while (at + 12 <= size) {
        const uint32_t length = (uint32_t{file[at]} << 24) | (uint32_t{file[at + 1]} << 16) |
                                (uint32_t{file[at + 2]} << 8) | file[at + 3];
        if (length > size - at - 12) return {};
        const uint8_t* type = file + at + 4;
        const bool critical = (type[0] & 0x20) == 0;
        if (critical || std::memcmp(type, "tRNS", 4) == 0) out.insert(out.end(), file + at, file + at + 12 + length);
        at += 12 + size_t{length};
        if (std::memcmp(type, "IEND", 4) == 0) return out;
    }
    return {};
}

}  // namespace

bool PngOptimize(const uint8_t* file, size_t size, std::vector<uint8_t>* out, const PngOptimizeOptions& options) {
    out->clear();
    PngRawImage raw;
    if (!PngDecodeRaw(file, size, &raw)) return false;
    std::vector<uint8_t> rgba, ours;
    if (PngRawToRgba8(raw, &rgba)) {
        std::vector<uint32_t> hint;
        for (size_t i = 0; i + 2 < raw.palette.size(); i += 3)
            hint.push_back((uint32_t{raw.palette[i]} << 24) | (uint32_t{raw.palette[i + 1]} << 16) |
                           (uint32_t{raw.palette[i + 2]} << 8) | (i / 3 < raw.trns.size() ? raw.trns[i / 3] : 255u));
        ours = OptimizeRgba(rgba.data(), raw.width, raw.height, hint, options);
    } else {
        // 16 bits that 8 would not hold: the same type and depth, re-filtered.
        PngEncodeOptions o;
        o.level = options.level;
        o.filter = PngFilterChoice::kTrials;
        PngEncode(raw.View(), o, &ours);
    }
    std::vector<uint8_t> stripped = Stripped(file, size);
    if (stripped.empty()) stripped.assign(file, file + size);
    if (!ours.empty() && ours.size() < stripped.size())
        out->swap(ours);
    else
        out->swap(stripped);
    return true;
}
