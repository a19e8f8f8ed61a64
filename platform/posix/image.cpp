// Images checked, and decoded, by libjpeg-turbo and libwebp.
#include "platform/image.h"

#include <csetjmp>
#include <cstdio>
#include <vector>

#include <jpeglib.h>
#include <webp/decode.h>

namespace {

// libjpeg reports through its error manager; both an error and a warning
// end the check here (a warning is a stream it only recovered from).
struct JpegFailure {
    jpeg_error_mgr mgr;
    jmp_buf back;
};

void JpegFail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegFailure*>(info->err)->back, 1); }

void JpegMessage(j_common_ptr info, int level) {
    // -1 is a warning; 0 and up are trace messages, which are no fault.
    if (level < 0) JpegFail(info);
}

void JpegNoOutput(j_common_ptr) {}

// rgba null: the check alone; else the pixels too, as RGBA.
PlatformImageResult CheckJpeg(const uint8_t* data, size_t size, uint32_t maxSide, uint32_t* width, uint32_t* height,
                              std::vector<uint8_t>* rgba) {
    if (size == 0) return PlatformImageResult::kDamaged;
    jpeg_decompress_struct info;
    JpegFailure failure;
    info.err = jpeg_std_error(&failure.mgr);
    failure.mgr.error_exit = JpegFail;
    failure.mgr.emit_message = JpegMessage;
    failure.mgr.output_message = JpegNoOutput;
    // Nothing that the code after setjmp changes is read after the jump:
    // the row buffer is the decoder's own, freed with it.
    if (setjmp(failure.back)) {
        jpeg_destroy_decompress(&info);
        return PlatformImageResult::kDamaged;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&info);
        return PlatformImageResult::kDamaged;
    }
    if (info.image_width > maxSide || info.image_height > maxSide) {
        jpeg_destroy_decompress(&info);
        return PlatformImageResult::kTooLarge;
    }
    if (rgba != nullptr) {
        // Ink (CMYK) has no one conversion to screen colours.
        if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
            jpeg_destroy_decompress(&info);
            return PlatformImageResult::kUnsupported;
        }
        // The library's defaults are the exact ones.
        info.out_color_space = JCS_EXT_RGBA;
    } else {
        // Every scan's entropy-coded data is decoded whatever the output; what
        // cannot fail (colour conversion, smooth upsampling, the exact IDCT) is
        // done the cheapest way.
        info.out_color_space = info.jpeg_color_space;
        info.dct_method = JDCT_IFAST;
        info.do_fancy_upsampling = FALSE;
        info.do_block_smoothing = FALSE;
    }
    jpeg_start_decompress(&info);
    if (rgba != nullptr) {
        // Sized by the header's dimensions, within maxSide: no overflow.
        rgba->resize(static_cast<size_t>(info.output_width) * info.output_height * 4);
        while (info.output_scanline < info.output_height) {
            JSAMPROW row = rgba->data() + static_cast<size_t>(info.output_scanline) * info.output_width * 4;
            jpeg_read_scanlines(&info, &row, 1);
        }
    } else {
        JSAMPARRAY rows = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                                    info.output_width * static_cast<JDIMENSION>(info.output_components), 1);
        while (info.output_scanline < info.output_height) jpeg_read_scanlines(&info, rows, 1);
    }
    jpeg_finish_decompress(&info);
    // Bytes after EOI are no part of the image: the file is not one image.
    const bool trailing = info.src->bytes_in_buffer != 0;
    if (width) *width = info.image_width;
    if (height) *height = info.image_height;
    jpeg_destroy_decompress(&info);
    return trailing ? PlatformImageResult::kDamaged : PlatformImageResult::kOk;
}

PlatformImageResult CheckWebp(const uint8_t* data, size_t size, uint32_t maxSide, uint32_t* width, uint32_t* height,
                              std::vector<uint8_t>* rgba) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return PlatformImageResult::kDamaged;
    switch (WebPGetFeatures(data, size, &config.input)) {
        case VP8_STATUS_OK: break;
        case VP8_STATUS_UNSUPPORTED_FEATURE: return PlatformImageResult::kUnsupported;
        default: return PlatformImageResult::kDamaged;
    }
    if (config.input.has_animation) return PlatformImageResult::kUnsupported;
    const int w = config.input.width, h = config.input.height;
    if (w <= 0 || h <= 0) return PlatformImageResult::kDamaged;
    if (static_cast<uint32_t>(w) > maxSide || static_cast<uint32_t>(h) > maxSide) return PlatformImageResult::kTooLarge;
    if (rgba != nullptr) {
        // Straight alpha, into the caller's buffer.
        rgba->resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
        config.output.colorspace = MODE_RGBA;
        config.output.is_external_memory = 1;
        config.output.u.RGBA.rgba = rgba->data();
        config.output.u.RGBA.stride = w * 4;
        config.output.u.RGBA.size = rgba->size();
    } else {
        // YUV is what a lossy image decodes to without conversion; a lossless
        // one decodes to ARGB and is converted either way.
        config.output.colorspace = config.input.has_alpha ? MODE_YUVA : MODE_YUV;
    }
    const VP8StatusCode status = WebPDecode(data, size, &config);
    WebPFreeDecBuffer(&config.output);
    if (status == VP8_STATUS_UNSUPPORTED_FEATURE) return PlatformImageResult::kUnsupported;
    if (status != VP8_STATUS_OK) return PlatformImageResult::kDamaged;
    if (width) *width = static_cast<uint32_t>(w);
    if (height) *height = static_cast<uint32_t>(h);
    return PlatformImageResult::kOk;
}

}  // namespace

bool PlatformCanCheckImage(PlatformImageFormat) { return true; }

const char* PlatformImageSystemName() { return "Linux"; }

PlatformImageResult PlatformCheckImage(PlatformImageFormat format, const uint8_t* data, size_t size, uint32_t maxSide,
                                       uint32_t* width, uint32_t* height) {
    switch (format) {
        case PlatformImageFormat::kJpeg: return CheckJpeg(data, size, maxSide, width, height, nullptr);
        case PlatformImageFormat::kWebp: return CheckWebp(data, size, maxSide, width, height, nullptr);
    }
    return PlatformImageResult::kNoDecoder;
}

PlatformImageResult PlatformDecodeImage(PlatformImageFormat format, const uint8_t* data, size_t size, uint32_t maxSide,
                                        uint32_t* width, uint32_t* height, std::vector<uint8_t>* rgba) {
    PlatformImageResult result = PlatformImageResult::kNoDecoder;
    switch (format) {
        case PlatformImageFormat::kJpeg: result = CheckJpeg(data, size, maxSide, width, height, rgba); break;
        case PlatformImageFormat::kWebp: result = CheckWebp(data, size, maxSide, width, height, rgba); break;
    }
    if (result != PlatformImageResult::kOk) rgba->clear();
    return result;
}
