// Images checked, and decoded, by the Windows Imaging Component, a JPEG's frame by our own
// reading of it first (platform/jpeg_structure.h): the component decodes
// streams it has only recovered without a word.
#include "platform/image.h"

#include <windows.h>
#include <wincodec.h>

#include <utility>
#include <vector>

#include "platform/jpeg_structure.h"

namespace {

// The WebP container's GUID and "no such component", as documented for the
// Windows Imaging Component (mingw's headers lack both).
const GUID kContainerFormatWebp = {0xe094b0e2, 0x67f2, 0x45b3, {0xb0, 0xea, 0x11, 0x53, 0x37, 0xca, 0x7c, 0xf3}};
constexpr HRESULT kComponentNotFound = static_cast<HRESULT>(0x88982F50);

template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() {
        if (m_p) m_p->Release();
    }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    T** Out() { return &m_p; }
    T* operator->() const { return m_p; }
    T* Get() const { return m_p; }

private:
    T* m_p = nullptr;
};

// COM on this thread for as long as it lives; a thread that has it already
// in another apartment model keeps it.
class ComScope {
public:
    ComScope() : m_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(m_hr)) CoUninitialize();
    }

private:
    HRESULT m_hr;
};

bool MakeFactory(ComPtr<IWICImagingFactory>* factory) {
    return SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                      reinterpret_cast<void**>(factory->Out())));
}

const GUID& ContainerOf(PlatformImageFormat format) {
    return format == PlatformImageFormat::kJpeg ? GUID_ContainerFormatJpeg : kContainerFormatWebp;
}

bool DecoderInstalled(PlatformImageFormat format) {
    ComScope com;
    ComPtr<IWICImagingFactory> factory;
    if (!MakeFactory(&factory)) return false;
    ComPtr<IWICBitmapDecoder> decoder;
    return SUCCEEDED(factory->CreateDecoder(ContainerOf(format), nullptr, decoder.Out()));
}

// rgba null: the check alone; else the pixels are kept, as RGBA.
PlatformImageResult Decode(PlatformImageFormat format, const uint8_t* data, size_t size, uint32_t maxSide,
                           uint32_t* width, uint32_t* height, std::vector<uint8_t>* rgba) {
    if (size == 0 || size > 0xFFFFFFFFu) return PlatformImageResult::kDamaged;
    ComScope com;
    ComPtr<IWICImagingFactory> factory;
    if (!MakeFactory(&factory)) return PlatformImageResult::kNoDecoder;
    ComPtr<IWICStream> stream;
    if (FAILED(factory->CreateStream(stream.Out())) ||
        FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(data), static_cast<DWORD>(size))))
        return PlatformImageResult::kDamaged;
    ComPtr<IWICBitmapDecoder> decoder;
    const HRESULT made = factory->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                                          decoder.Out());
    if (made == kComponentNotFound) {
        // No decoder took the stream: none is installed, or the body is so
        // damaged that none recognised it.
        return DecoderInstalled(format) ? PlatformImageResult::kDamaged : PlatformImageResult::kNoDecoder;
    }
    if (FAILED(made)) return PlatformImageResult::kDamaged;
    GUID container;
    if (FAILED(decoder->GetContainerFormat(&container)) || !IsEqualGUID(container, ContainerOf(format)))
        return PlatformImageResult::kDamaged;
    UINT frames = 0;
    if (FAILED(decoder->GetFrameCount(&frames)) || frames == 0) return PlatformImageResult::kDamaged;
    if (frames > 1) return PlatformImageResult::kUnsupported;  // an animation is no tile
    ComPtr<IWICBitmapFrameDecode> frame;
    if (FAILED(decoder->GetFrame(0, frame.Out()))) return PlatformImageResult::kDamaged;
    UINT w = 0, h = 0;
    if (FAILED(frame->GetSize(&w, &h)) || w == 0 || h == 0) return PlatformImageResult::kDamaged;
    if (w > maxSide || h > maxSide) return PlatformImageResult::kTooLarge;
    ComPtr<IWICFormatConverter> converter;
    if (FAILED(factory->CreateFormatConverter(converter.Out())) ||
        FAILED(converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0,
                                     WICBitmapPaletteTypeCustom)))
        return PlatformImageResult::kDamaged;
    // Every pixel, a band of rows at a time: a decoder may stop only where
    // its pixels are asked for. 32bppBGRA is straight alpha.
    constexpr UINT kBand = 64;
    const UINT stride = w * 4;
    std::vector<BYTE> band;
    if (rgba != nullptr)
        rgba->resize(static_cast<size_t>(stride) * h);
    else
        band.resize(static_cast<size_t>(stride) * kBand);
    for (UINT y = 0; y < h; y += kBand) {
        const UINT rows = h - y < kBand ? h - y : kBand;
        const WICRect rect = {0, static_cast<INT>(y), static_cast<INT>(w), static_cast<INT>(rows)};
        BYTE* into = rgba != nullptr ? rgba->data() + static_cast<size_t>(stride) * y : band.data();
        if (FAILED(converter->CopyPixels(&rect, stride, stride * rows, into))) return PlatformImageResult::kDamaged;
    }
    if (rgba != nullptr)
        for (size_t i = 0; i < rgba->size(); i += 4) std::swap((*rgba)[i], (*rgba)[i + 2]);
    if (width) *width = w;
    if (height) *height = h;
    return PlatformImageResult::kOk;
}

}  // namespace

bool PlatformCanCheckImage(PlatformImageFormat format) {
    // Whether a codec is installed does not change while a program runs.
    static const bool jpeg = DecoderInstalled(PlatformImageFormat::kJpeg);
    static const bool webp = DecoderInstalled(PlatformImageFormat::kWebp);
    return format == PlatformImageFormat::kJpeg ? jpeg : webp;
}

const char* PlatformImageSystemName() { return "Windows"; }

namespace {

PlatformImageResult CheckOrDecode(PlatformImageFormat format, const uint8_t* data, size_t size, uint32_t maxSide,
                                  uint32_t* width, uint32_t* height, std::vector<uint8_t>* rgba) {
    if (format == PlatformImageFormat::kJpeg) {
        switch (CheckJpegStructure(data, size, maxSide, nullptr, nullptr)) {
            case JpegStructure::kOk: break;
            case JpegStructure::kTooLarge: return PlatformImageResult::kTooLarge;
            default: return PlatformImageResult::kDamaged;
        }
    }
    return Decode(format, data, size, maxSide, width, height, rgba);
}

}  // namespace

PlatformImageResult PlatformCheckImage(PlatformImageFormat format, const uint8_t* data, size_t size, uint32_t maxSide,
                                       uint32_t* width, uint32_t* height) {
    return CheckOrDecode(format, data, size, maxSide, width, height, nullptr);
}

PlatformImageResult PlatformDecodeImage(PlatformImageFormat format, const uint8_t* data, size_t size, uint32_t maxSide,
                                        uint32_t* width, uint32_t* height, std::vector<uint8_t>* rgba) {
    const PlatformImageResult result = CheckOrDecode(format, data, size, maxSide, width, height, rgba);
    if (result != PlatformImageResult::kOk) rgba->clear();
    return result;
}
