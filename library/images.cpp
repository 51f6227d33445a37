#include "library/images.h"

#include <array>
#include <cmath>
#include <optional>
#include <cstring>
#include <mutex>

#include <vips/vips.h>

namespace pagora {

namespace {

// Owns one VipsImage reference.
class Img {
public:
    Img() = default;
    explicit Img(VipsImage* p) : p_(p) {}
    Img(const Img&) = delete;
    Img& operator=(const Img&) = delete;
    Img(Img&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Img& operator=(Img&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~Img() { reset(); }
    void reset() {
        if (p_) g_object_unref(p_);
        p_ = nullptr;
    }
    VipsImage* get() const { return p_; }
    VipsImage** out() {
        reset();
        return &p_;
    }
    int w() const { return vips_image_get_width(p_); }
    int h() const { return vips_image_get_height(p_); }
    int bands() const { return vips_image_get_bands(p_); }

private:
    VipsImage* p_ = nullptr;
};

[[noreturn]] void fail(const std::string& what) {
    // Copied and cleared under libvips's own lock: other threads decode meanwhile.
    char* copied = vips_error_buffer_copy();
    std::string detail = copied ? copied : "";
    g_free(copied);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    throw ImageError(detail.empty() ? what : what + ": " + detail);
}

// The palette colour of the transparent index of a GIF's first frame, when it has one.
// The GIF decoder gives transparent pixels as black; the stored colour is wanted.
std::optional<std::array<double, 3>> gif_transparent_colour(std::string_view d) {
    const auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(d[i]); };
    if (d.size() < 13) return std::nullopt;
    std::size_t pos = 13;
    std::size_t global_at = 0, global_len = 0;
    if (u8(10) & 0x80) {
        global_at = pos;
        global_len = 3u << ((u8(10) & 7) + 1);
        pos += global_len;
    }
    int transparent = -1;
    while (pos < d.size()) {
        const unsigned char tag = u8(pos);
        if (tag == 0x21 && pos + 1 < d.size()) {
            const unsigned char label = u8(pos + 1);
            pos += 2;
            if (label == 0xF9 && pos + 5 < d.size() && u8(pos) == 4)
                transparent = (u8(pos + 1) & 1) ? u8(pos + 4) : -1;
            while (pos < d.size() && u8(pos) != 0) pos += u8(pos) + 1;  // sub-blocks
            ++pos;
        } else if (tag == 0x2C && pos + 10 <= d.size()) {
            if (transparent < 0) return std::nullopt;
            std::size_t table_at = global_at, table_len = global_len;
            if (u8(pos + 9) & 0x80) {
                table_at = pos + 10;
                table_len = 3u << ((u8(pos + 9) & 7) + 1);
            }
            const std::size_t at = table_at + 3 * static_cast<std::size_t>(transparent);
            if (table_len == 0 || 3 * static_cast<std::size_t>(transparent) + 3 > table_len ||
                at + 3 > d.size())
                return std::nullopt;
            return std::array<double, 3>{double(u8(at)), double(u8(at + 1)), double(u8(at + 2))};
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Gives the transparent pixels of a decoded GIF their stored palette colour, without alpha.
Img gif_with_stored_colours(Img img, const std::array<double, 3>& colour) {
    if (img.bands() != 4) return img;
    Img rgb, alpha, mask, fill, out;
    if (vips_extract_band(img.get(), rgb.out(), 0, "n", 3, nullptr) != 0 ||
        vips_extract_band(img.get(), alpha.out(), 3, nullptr) != 0 ||
        vips_equal_const1(alpha.get(), mask.out(), 0.0, nullptr) != 0)
        fail("cannot decode the gif image");
    fill = Img(vips_image_new_from_image(rgb.get(), colour.data(), 3));
    if (!fill.get() || vips_ifthenelse(mask.get(), fill.get(), rgb.get(), out.out(), nullptr) != 0)
        fail("cannot decode the gif image");
    return out;
}

bool has_loader(const char* nickname) { return vips_type_find("VipsOperation", nickname) != 0; }

// Loads the image header and pixels lazily with the loader the content names. `data`
// must outlive the image.
Img load(std::string_view data, bool sequential) {
    images_init();
    const std::string format = sniff_image_format(data);
    const void* buf = data.data();
    const std::size_t len = data.size();
    const VipsAccess access = sequential ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM;
    Img img;
    int rc = -1;
    if (format == "jpeg") {
        rc = vips_jpegload_buffer(const_cast<void*>(buf), len, img.out(), "access", access,
                                  "fail_on", VIPS_FAIL_ON_TRUNCATED,
                                  "autorotate", FALSE, nullptr);
    } else if (format == "png") {
        rc = vips_pngload_buffer(const_cast<void*>(buf), len, img.out(), "access", access,
                                  "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
    } else if (format == "webp") {
        rc = vips_webpload_buffer(const_cast<void*>(buf), len, img.out(), "access", access,
                                  "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
    } else if (format == "gif") {
        rc = vips_gifload_buffer(const_cast<void*>(buf), len, img.out(), "access", access,
                                  "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
    } else if (format == "bmp") {
        if (!has_loader("magickload_buffer")) throw ImageError("no BMP decoder available");
        rc = vips_magickload_buffer(const_cast<void*>(buf), len, img.out(), "access", access, nullptr);
    } else {
        throw ImageError("not an image of a supported format");
    }
    if (rc != 0) fail("cannot decode the " + format + " image");
    const std::int64_t pixels = static_cast<std::int64_t>(img.w()) * img.h();
    if (pixels > MAX_IMAGE_PIXELS)
        throw ImageError("image of " + std::to_string(pixels) +
                         " pixels exceeds the limit (possible decompression bomb)");
    if (format == "gif")
        if (const auto colour = gif_transparent_colour(data))
            return gif_with_stored_colours(std::move(img), *colour);
    return img;
}

// Drops any alpha band (keeping the stored colours) and makes 8-bit sRGB with 3 bands.
Img to_rgb(Img img) {
    const VipsInterpretation interp = vips_image_get_interpretation(img.get());
    const int bands = img.bands();
    const bool cmyk = interp == VIPS_INTERPRETATION_CMYK;
    int keep = bands;
    if (cmyk) {
        keep = 4;  // CMYK has no alpha in the images we load (a fifth band would be one)
        if (bands > 4) keep = 4;
    } else if (bands == 2 || bands == 4) {
        keep = bands - 1;
    } else if (bands > 4) {
        keep = 3;
    }
    if (keep != bands) {
        Img t;
        if (vips_extract_band(img.get(), t.out(), 0, "n", keep, nullptr) != 0) fail("cannot drop alpha");
        img = std::move(t);
    }
    if (vips_image_get_interpretation(img.get()) != VIPS_INTERPRETATION_sRGB ||
        vips_image_get_format(img.get()) != VIPS_FORMAT_UCHAR || img.bands() != 3) {
        Img t;
        if (vips_colourspace(img.get(), t.out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0)
            fail("cannot convert to RGB");
        img = std::move(t);
        if (img.bands() == 1) {
            Img b;
            VipsImage* in[3] = {img.get(), img.get(), img.get()};
            if (vips_bandjoin(in, b.out(), 3, nullptr) != 0) fail("cannot convert to RGB");
            img = std::move(b);
        }
        if (vips_image_get_format(img.get()) != VIPS_FORMAT_UCHAR) {
            Img c;
            if (vips_cast_uchar(img.get(), c.out(), nullptr) != 0) fail("cannot convert to 8 bits");
            img = std::move(c);
        }
    }
    // Orientation is never applied; drop the tag so nothing downstream applies it either.
    vips_image_remove(img.get(), VIPS_META_ORIENTATION);
    return img;
}

// Brings the image to exactly `target` after a resize that may differ by a pixel.
Img fix_size(Img img, Size target) {
    if (img.w() == target.w && img.h() == target.h) return img;
    Img t;
    if (img.w() >= target.w && img.h() >= target.h) {
        if (vips_crop(img.get(), t.out(), 0, 0, target.w, target.h, nullptr) != 0) fail("cannot crop");
    } else {
        if (vips_embed(img.get(), t.out(), 0, 0, target.w, target.h, "extend", VIPS_EXTEND_COPY,
                       nullptr) != 0)
            fail("cannot pad");
    }
    return t;
}

// Exact Lanczos 3 reduction to `target` (never an enlargement here).
Img lanczos_to(Img img, Size target) {
    const double hs = static_cast<double>(img.w()) / target.w;
    const double vs = static_cast<double>(img.h()) / target.h;
    Img t;
    if (vips_reduce(img.get(), t.out(), hs, vs, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0)
        fail("cannot resize");
    return fix_size(std::move(t), target);
}

std::string save_jpeg(const Img& img, int quality) {
    void* buf = nullptr;
    size_t len = 0;
    if (vips_jpegsave_buffer(img.get(), &buf, &len, "Q", quality, "strip", TRUE, nullptr) != 0)
        fail("cannot encode JPEG");
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
}

}  // namespace

void images_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("pagora") != 0) throw ImageError("cannot start the image library");
        vips_cache_set_max(0);
        vips_concurrency_set(2);  // low: parallelism comes from requests
    });
}

std::string sniff_image_format(std::string_view d) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(d[i]); };
    if (d.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "jpeg";
    if (d.size() >= 8 && d.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "png";
    if (d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP") return "webp";
    if (d.size() >= 6 && (d.substr(0, 6) == "GIF87a" || d.substr(0, 6) == "GIF89a")) return "gif";
    if (d.size() >= 14 && d.substr(0, 2) == "BM") return "bmp";
    return {};
}

Size page_target_size(int w, int h, int max_side) {
    const int longer = std::max(w, h);
    if (longer <= max_side) return {w, h};
    const double r = static_cast<double>(max_side) / longer;
    return {static_cast<int>(w * r), static_cast<int>(h * r)};
}

Size cover_target_size(int w, int h) {
    if (w <= COVER_W && h <= COVER_H) return {w, h};
    const double a = static_cast<double>(w) / h;
    auto round_aspect = [](double number, auto key) {
        const int lo = std::max(1, static_cast<int>(std::floor(number)));
        const int hi = std::max(1, static_cast<int>(std::ceil(number)));
        return key(hi) < key(lo) ? hi : lo;  // ties go to the lower value
    };
    Size s;
    if (static_cast<double>(COVER_W) / COVER_H >= a) {
        s.h = COVER_H;
        s.w = round_aspect(COVER_H * a, [&](int x) { return std::abs(a - static_cast<double>(x) / COVER_H); });
    } else {
        s.w = COVER_W;
        s.h = round_aspect(COVER_W / a, [&](int y) { return std::abs(a - static_cast<double>(COVER_W) / y); });
    }
    return s;
}

std::string resize_jpeg(std::string_view data, int max_side, int quality) {
    Img img = to_rgb(load(data, true));
    const Size target = page_target_size(img.w(), img.h(), max_side);
    if (target.w <= 0 || target.h <= 0)
        throw ImageError("the resized image would have a side of 0 pixels");
    if (target.w != img.w() || target.h != img.h()) img = lanczos_to(std::move(img), target);
    return save_jpeg(img, quality);
}

std::string cover_jpeg(std::string_view raw) {
    Img head = load(raw, true);
    const bool jpeg_without_alpha =
        sniff_image_format(raw) == "jpeg" && head.bands() != 2 && head.bands() != 4;
    const Size target = cover_target_size(head.w(), head.h());
    if (jpeg_without_alpha && (target.w != head.w() || target.h != head.h())) {
        // Shrink-on-load: the JPEG decoder scales down by a power of two first.
        head.reset();
        Img t;
        if (vips_thumbnail_buffer(const_cast<char*>(raw.data()), raw.size(), t.out(), target.w,
                                  "height", target.h, "size", VIPS_SIZE_FORCE, "no_rotate", TRUE,
                                  "option_string", "fail_on=truncated", nullptr) != 0)
            fail("cannot make the cover");
        Img rgb = to_rgb(std::move(t));
        return save_jpeg(fix_size(std::move(rgb), target), 80);
    }
    Img img = to_rgb(std::move(head));
    if (target.w != img.w() || target.h != img.h()) {
        Img t;
        const double hs = static_cast<double>(target.w) / img.w();
        const double vs = static_cast<double>(target.h) / img.h();
        if (vips_resize(img.get(), t.out(), hs, "vscale", vs, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0)
            fail("cannot make the cover");
        img = fix_size(std::move(t), target);
    }
    return save_jpeg(img, 80);
}

std::string encode_rgb_jpeg(const unsigned char* rgb, int w, int h, std::size_t stride, int quality) {
    images_init();
    std::string packed;
    const std::size_t row = static_cast<std::size_t>(w) * 3;
    const unsigned char* pixels = rgb;
    if (stride != row) {
        packed.resize(row * static_cast<std::size_t>(h));
        for (int y = 0; y < h; ++y) std::memcpy(packed.data() + row * y, rgb + stride * y, row);
        pixels = reinterpret_cast<const unsigned char*>(packed.data());
    }
    Img img(vips_image_new_from_memory(pixels, row * static_cast<std::size_t>(h), w, h, 3,
                                       VIPS_FORMAT_UCHAR));
    if (!img.get()) fail("cannot wrap the pixels");
    return save_jpeg(img, quality);
}

Size image_size(std::string_view data) {
    Img img = load(data, false);
    return {img.w(), img.h()};
}

}  // namespace pagora
