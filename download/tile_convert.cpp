/*
 * Turns a served tile into the form the run stores: a PNG can be reduced in colours or
 * recompressed, a JPEG or WebP made into a PNG, and overlays drawn on top beforehand. BakeOverlays
 * decodes the tile and its layers to RGBA, blends and encodes them; if no layer leaves a mark, it
 * passes the tile on to ConvertTile. Both return an empty string on success and the name of the
 * fault otherwise. New bytes go through CheckTile before *body and *format are overwritten, so a
 * failure leaves the caller's tile as it was.
 */
#include "download/tile_convert.h"

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "download/tile_validity.h"
#include "platform/image.h"
#include "png/png_composite.h"
#include "png/png_encoder.h"
#include "png/png_optimize.h"

namespace {

// The plain encoding of a decoded JPEG or WebP: truecolour, alpha only when
// some pixel is not opaque, rows filtered by the least sum of differences.
// Level 4 of our compressor: on JPEG tiles made of the corpus, level 6 made
// files 0.7 % smaller for 14 % more time (format_check_bench), and
// --optimize is there for the bytes.
constexpr PngEncodeOptions kPlainEncoding = {4, PngFilterChoice::kMinSum, PngDeflateMethod::kSearch};

bool EncodePlain(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height, std::vector<uint8_t>* out) {
    bool opaque = true;
    // Starts at the first alpha byte and steps a pixel at a time, stopping at the first that is
    // not 255.
    for (size_t i = 3; i < rgba.size() && opaque; i += 4) opaque = rgba[i] == 255;
    PngEncodeImage image;
    image.width = width;
    image.height = height;
    // Declared outside the branch because image.rows points into it until PngEncode has run.
    std::vector<uint8_t> rgb;
    if (opaque) {
        rgb.resize(rgba.size() / 4 * 3);
        for (size_t i = 0, j = 0; i < rgba.size(); i += 4, j += 3) {
            rgb[j] = rgba[i];
            rgb[j + 1] = rgba[i + 1];
            rgb[j + 2] = rgba[i + 2];
        }
        // Colour type 2 is truecolour of three bytes a pixel, and 6 below is the same with alpha,
        // four bytes. The stride has to match the type.
        image.colorType = 2;
        image.rows = rgb.data();
        image.stride = static_cast<size_t>(width) * 3;
    } else {
        image.colorType = 6;
        image.rows = rgba.data();
        image.stride = static_cast<size_t>(width) * 4;
    }
    return PngEncode(image, kPlainEncoding, out) == PngEncodeResult::kOk;
}

// True when the pixels hold at most colors distinct RGBA values.
bool AtMostColors(const std::vector<uint8_t>& rgba, unsigned colors) {
    std::unordered_set<uint32_t> seen;
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
        // Alpha is part of the key, so two fully transparent pixels of different RGB count as two
        // colours.
        seen.insert(static_cast<uint32_t>(rgba[i]) << 24 | static_cast<uint32_t>(rgba[i + 1]) << 16 |
                    static_cast<uint32_t>(rgba[i + 2]) << 8 | rgba[i + 3]);
        // Leaving here keeps the set at colors + 1 entries at most, however many colours the tile
        // has.
        if (seen.size() > colors) return false;
    }
    return true;
}

PngOptimizeOptions QuantizeOptions(const TileConversion& c) {
    // --optimize asks for the thorough compression of the quantized file too.
    return c.optimize ? PngOptimizeOptions{} : kPngQuantizeDefaults;
}

// A PNG as served, made smaller: false with *out empty when it stays as it is.
bool ConvertPng(const TileConversion& c, const uint8_t* bytes, size_t size, std::vector<uint8_t>* out, bool* failed) {
    *failed = false;
    // Quantizing is tried first. A tile with few enough colours already, one with 16-bit samples
    // that do not fit, or one that did not get smaller goes on to the lossless step below.
    if (c.colors != 0) {
        PngRawImage raw;
        std::vector<uint8_t> rgba;
        if (!PngDecodeRaw(bytes, size, &raw)) {
            *failed = true;
            return false;
        }
        // 16-bit samples that 8 bits would not hold are not quantized.
        if (PngRawToRgba8(raw, &rgba) && !AtMostColors(rgba, c.colors)) {
            *out = PngQuantizeRgba(rgba.data(), raw.width, raw.height, c.colors, QuantizeOptions(c));
            if (out->empty()) {
                *failed = true;
                return false;
            }
            // A lossy file larger than the exact one serves nobody.
            if (out->size() < size) return true;
            // The quantized file is dropped, and PngOptimize below starts again from the served
            // bytes, so no colour is lost.
            out->clear();
        }
    }
    // False with *failed unset tells ConvertTile to keep the served bytes, which is a success.
    if (!c.optimize) return false;
    if (!PngOptimize(bytes, size, out)) {
        *failed = true;
        return false;
    }
    // The search's candidates include the input as it is.
    return true;
}

std::string PlatformFault(TileFormat format, PlatformImageResult result) {
    const char* what = "damaged";
    switch (result) {
        // Callers ask only about a result other than kOk; it is listed so that the switch names it
        // too.
        case PlatformImageResult::kOk:
        case PlatformImageResult::kDamaged: what = "damaged"; break;
        case PlatformImageResult::kTooLarge: what = "too-large"; break;
        case PlatformImageResult::kUnsupported: what = "unsupported"; break;
        case PlatformImageResult::kNoDecoder: what = "no-decoder"; break;
    }
    return std::string("invalid-") + TileFormatName(format) + "-" + what;
}

// A checked tile's pixels, RGBA at 8 bits a sample: "" or the fault, as
// ConvertTile names it.
std::string DecodeRgba8(TileFormat format, const std::string& body, uint32_t* width, uint32_t* height,
                        std::vector<uint8_t>* rgba) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(body.data());
    if (format == TileFormat::kPng) {
        PngRawImage raw;
        if (!PngDecodeRaw(bytes, body.size(), &raw)) return "unconvertible-png";
        *width = raw.width;
        *height = raw.height;
        if (PngRawToRgba8(raw, rgba)) return std::string();
        // 16-bit samples, to the nearest 8-bit one.
        const std::vector<uint16_t> wide = PngRawToRgba16(raw);
        rgba->resize(wide.size());
        // Adding half the divisor rounds to nearest: 128 gives 65407 / 65535 = 0, 129 gives 65662
        // / 65535 = 1, and 65535 gives 255. The largest sum is below 2^24, so 32 bits hold it.
        for (size_t i = 0; i < wide.size(); ++i) (*rgba)[i] = static_cast<uint8_t>((wide[i] * 255u + 32767u) / 65535u);
        return std::string();
    }
    if (format != TileFormat::kJpeg && format != TileFormat::kWebp) return "unconvertible-" + std::string(TileFormatName(format));
    // The choice between two is enough only because the line above has turned away every format
    // but JPEG and WebP.
    const PlatformImageFormat platform = format == TileFormat::kJpeg ? PlatformImageFormat::kJpeg : PlatformImageFormat::kWebp;
    const PlatformImageResult decoded =
        PlatformDecodeImage(platform, bytes, body.size(), kTileMaxSide, width, height, rgba);
    return decoded == PlatformImageResult::kOk ? std::string() : PlatformFault(format, decoded);
}

}  // namespace

// Only JPEG and WebP change, and only with toPng; ConvertTile uses this same rule to decide
// whether to decode.
TileFormat StoredTileFormat(const TileConversion& conversion, TileFormat served) {
    if (conversion.toPng && (served == TileFormat::kJpeg || served == TileFormat::kWebp)) return TileFormat::kPng;
    return served;
}

TileFormats StoredTileFormats(const TileConversion& conversion, TileFormats accept) {
    // With toPng the answer is PNG alone, whatever accept holds.
    return conversion.toPng ? kTileFormatsPng : accept;
}

std::string ConvertTile(const TileConversion& conversion, TileFormat* format, std::string* body) {
    if (!conversion.Any()) return std::string();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(body->data());
    std::vector<uint8_t> out;
    if (*format == TileFormat::kPng) {
        bool failed = false;
        // False covers two cases: a fault, or a PNG that stays as served, for which the empty
        // string is returned with the body unchanged.
        if (!ConvertPng(conversion, bytes, body->size(), &out, &failed))
            return failed ? std::string("unconvertible-png") : std::string();
    } else if (StoredTileFormat(conversion, *format) == TileFormat::kPng) {
        const PlatformImageFormat platform =
            *format == TileFormat::kJpeg ? PlatformImageFormat::kJpeg : PlatformImageFormat::kWebp;
        uint32_t width = 0, height = 0;
        std::vector<uint8_t> rgba;
        const PlatformImageResult decoded =
            PlatformDecodeImage(platform, bytes, body->size(), kTileMaxSide, &width, &height, &rgba);
        if (decoded != PlatformImageResult::kOk) return PlatformFault(*format, decoded);
        // Colours come before optimize; when both are set, optimize only picks the stronger
        // options in QuantizeOptions. Unlike in ConvertPng, the result is not compared in size
        // with the served body, since the format has to change anyway.
        if (conversion.colors != 0)
            out = PngQuantizeRgba(rgba.data(), width, height, conversion.colors, QuantizeOptions(conversion));
        else if (conversion.optimize)
            out = PngOptimizeRgba(rgba.data(), width, height);
        else if (!EncodePlain(rgba, width, height, &out))
            out.clear();
    } else {
        return std::string();  // kept as served: only --to png changes a format
    }
    // An encoder that fails is not reported by itself: it leaves out empty, and the verdict of
    // this check decides.
    const TileCheck check = CheckTile(out.data(), out.size(), kTileFormatsPng);
    if (!check.Valid()) return "converted-" + check.fault;
    // The variable bytes points into *body, so it must not be used after this.
    body->assign(reinterpret_cast<const char*>(out.data()), out.size());
    *format = TileFormat::kPng;
    return std::string();
}

// Layers are drawn in the order of the vector, each over the result so far. A layer's fault
// carries its place counted from 1, so a second overlay of the wrong size gives "overlay-2-size";
// a fault of the tile itself has no such prefix.
std::string BakeOverlays(const TileConversion& conversion, const std::vector<OverlayTile>& overlays,
                         TileFormat* format, std::string* body) {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> base, layer;
    bool decoded = false, drawn = false;
    for (size_t i = 0; i < overlays.size(); ++i) {
        const OverlayTile& overlay = overlays[i];
        // A null body is a layer with nothing here. It still counts in i, so the names of later
        // layers keep their place.
        if (overlay.body == nullptr) continue;
        const std::string name = "overlay-" + std::to_string(i + 1) + "-";
        uint32_t w = 0, h = 0;
        const std::string fault = DecodeRgba8(overlay.format, *overlay.body, &w, &h, &layer);
        if (!fault.empty()) return name + fault;
        // The tile itself is decoded once, when the first layer has decoded, so a tile without
        // layers costs no decoding here.
        if (!decoded) {
            const std::string baseFault = DecodeRgba8(*format, *body, &width, &height, &base);
            if (!baseFault.empty()) return baseFault;
            decoded = true;
        }
        // A layer of another size is no layer of this tile.
        if (w != width || h != height) return name + "size";
        // The sizes are equal from here on, so one pixel count holds for both buffers.
        const size_t pixels = static_cast<size_t>(width) * height;
        // A layer with nothing to show does not set drawn, so it alone does not force the tile to
        // be encoded anew.
        if (PngFullyTransparent(layer.data(), pixels)) continue;
        PngCompositeOver(base.data(), layer.data(), pixels);
        drawn = true;
    }
    if (!drawn) return ConvertTile(conversion, format, body);
    std::vector<uint8_t> out;
    // The pixels have changed, so the tile is encoded as PNG whatever it was served as, even
    // without toPng.
    if (conversion.colors != 0)
        out = PngQuantizeRgba(base.data(), width, height, conversion.colors, QuantizeOptions(conversion));
    else if (conversion.optimize)
        out = PngOptimizeRgba(base.data(), width, height);
    else if (!EncodePlain(base, width, height, &out))
        out.clear();
    const TileCheck check = CheckTile(out.data(), out.size(), kTileFormatsPng);
    if (!check.Valid()) return "converted-" + check.fault;
    body->assign(reinterpret_cast<const char*>(out.data()), out.size());
    *format = TileFormat::kPng;
    return std::string();
}
