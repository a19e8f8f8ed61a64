// PngInit and PngFree: the record's life from empty to empty.
#include <cstring>

#include "png/png_image.h"

int PngInit(PngImage* image) {
    std::memset(image, 0, sizeof *image);
    return 1;
}

int PngFree(PngImage* image) {
    if (image->fileOwned == 1) PngHeapFree(image->fileData);
    if (image->stage == PNG_STAGE_DECODED) PngHeapFree(image->pixelData);
    std::memset(image, 0, sizeof *image);
    return 1;
}
