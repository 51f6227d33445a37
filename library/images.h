// Page images: the served page JPEG and the cover recipe, on libvips.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pagora {

// The longest side of a served page.
inline constexpr int PAGE_MAX = 1800;
// The box a cover is fitted into.
inline constexpr int COVER_W = 200;
inline constexpr int COVER_H = 280;
// Images with more pixels are refused as decompression bombs.
inline constexpr std::int64_t MAX_IMAGE_PIXELS = 178956970;

// An image that cannot be decoded, is too big, or cannot be resized or encoded.
struct ImageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Starts the image library once (safe to call many times, from any thread).
void images_init();

// The format recognised from the content: "jpeg", "png", "webp", "gif", "bmp" or "".
std::string sniff_image_format(std::string_view data);

struct Size {
    int w = 0;
    int h = 0;
    bool operator==(const Size&) const = default;
};

// The page size rule: kept when the longer side is at most max_side, else both sides
// scaled by max_side / longer side and truncated (2235 x 1000 -> 1799 x 805). A side
// may come out 0; resize_jpeg then fails.
Size page_target_size(int w, int h, int max_side);
// The cover size: fitted within COVER_W x COVER_H keeping the aspect ratio, never
// enlarged, each side at least 1.
Size cover_target_size(int w, int h);

// Decodes JPEG, PNG, WebP, GIF (first frame) or BMP, drops alpha keeping the stored
// colours, converts to 8-bit RGB without applying orientation, shrinks to fit max_side
// with Lanczos 3 and encodes JPEG at `quality` without metadata. Throws ImageError.
std::string resize_jpeg(std::string_view data, int max_side = PAGE_MAX, int quality = 85);

// Steps 2-4 of the cover recipe: decode, RGB, fit within 200 x 280 with Lanczos, JPEG
// quality 80. Throws ImageError.
std::string cover_jpeg(std::string_view raw);

// Encodes packed 8-bit RGB pixels (rows `stride` bytes apart) as JPEG.
std::string encode_rgb_jpeg(const unsigned char* rgb, int w, int h, std::size_t stride,
                            int quality);

// Width and height of an encoded image (for tests and diagnostics). Throws ImageError.
Size image_size(std::string_view data);

}  // namespace pagora
