#include <gtest/gtest.h>

#include <vips/vips.h>

#include "book_fixtures.h"
#include "library/images.h"

namespace pagora {
namespace {

using testing::fixture_bytes;

// The colour of the pixel at (x, y) of an encoded image.
std::vector<double> pixel(const std::string& data, int x, int y) {
    images_init();
    VipsImage* img = vips_image_new_from_buffer(data.data(), data.size(), "", nullptr);
    EXPECT_NE(img, nullptr);
    double* vec = nullptr;
    int n = 0;
    EXPECT_EQ(vips_getpoint(img, &vec, &n, x, y, nullptr), 0);
    std::vector<double> out(vec, vec + n);
    g_free(vec);
    g_object_unref(img);
    return out;
}

int bands(const std::string& data) {
    VipsImage* img = vips_image_new_from_buffer(data.data(), data.size(), "", nullptr);
    const int b = vips_image_get_bands(img);
    g_object_unref(img);
    return b;
}

bool has_exif(const std::string& data) {
    VipsImage* img = vips_image_new_from_buffer(data.data(), data.size(), "", nullptr);
    const bool has = vips_image_get_typeof(img, VIPS_META_EXIF_NAME) != 0;
    g_object_unref(img);
    return has;
}

void expect_near(const std::vector<double>& px, std::vector<double> want, double tol = 12) {
    ASSERT_GE(px.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(px[i], want[i], tol) << "band " << i;
}

TEST(PageSize, TruncationTable) {
    struct Case {
        int w, h;
        Size want;
    };
    for (const Case& c : {Case{1800, 1200, {1800, 1200}}, Case{1801, 1000, {1800, 999}},
                          Case{2235, 1000, {1799, 805}}, Case{1000, 800, {1000, 800}},
                          Case{1000, 2500, {720, 1800}}, Case{3601, 2, {1800, 0}}})
        EXPECT_EQ(page_target_size(c.w, c.h, PAGE_MAX), c.want) << c.w << "x" << c.h;
}

TEST(CoverSize, FitsBoxNeverEnlarges) {
    struct Case {
        int w, h;
        Size want;
    };
    for (const Case& c : {Case{1000, 1500, {187, 280}}, Case{300, 100, {200, 67}},
                          Case{150, 1000, {42, 280}}, Case{4000, 2, {200, 1}},
                          Case{100, 100, {100, 100}}, Case{200, 280, {200, 280}}})
        EXPECT_EQ(cover_target_size(c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(ResizeJpeg, SizesOfEveryFormat) {
    struct Case {
        const char* fmt;
        int w, h;
        Size want;
    };
    for (const Case& c : {Case{"JPEG", 2235, 1000, {1799, 805}}, Case{"PNG", 1801, 1000, {1800, 999}},
                          Case{"WEBP", 1000, 800, {1000, 800}}, Case{"BMP", 1900, 100, {1800, 94}},
                          Case{"GIF", 1800, 1200, {1800, 1200}}}) {
        const std::string src = fixture_bytes(std::string(R"({"image": ")") + c.fmt + R"(", "size": [)" +
                                              std::to_string(c.w) + "," + std::to_string(c.h) + "]}");
        const std::string out = resize_jpeg(src);
        EXPECT_EQ(sniff_image_format(out), "jpeg") << c.fmt;
        EXPECT_EQ(image_size(out), c.want) << c.fmt;
        EXPECT_EQ(bands(out), 3) << c.fmt;
    }
}

TEST(ResizeJpeg, AlwaysReencodes) {
    const std::string src = fixture_bytes(R"({"image": "JPEG", "size": [100, 80]})");
    const std::string out = resize_jpeg(src);
    EXPECT_NE(out, src);
    EXPECT_EQ(image_size(out), (Size{100, 80}));
}

TEST(ResizeJpeg, ZeroSideAndBadDataFail) {
    EXPECT_THROW(resize_jpeg(fixture_bytes(R"({"image": "PNG", "size": [3601, 2]})")), ImageError);
    EXPECT_THROW(resize_jpeg("not an image"), ImageError);
    EXPECT_THROW(resize_jpeg(""), ImageError);
    // A PDF or SVG is never rendered, whatever its name.
    EXPECT_THROW(resize_jpeg("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"), ImageError);
    EXPECT_THROW(resize_jpeg("<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>"), ImageError);
    const std::string jpeg = fixture_bytes(R"({"image": "split", "size": [900, 900]})");
    EXPECT_THROW(resize_jpeg(jpeg.substr(0, jpeg.size() / 3)), ImageError);
    EXPECT_THROW(cover_jpeg(jpeg.substr(0, jpeg.size() / 3)), ImageError);
}

TEST(ResizeJpeg, DecompressionBombRefused) {
    EXPECT_THROW(resize_jpeg(fixture_bytes(R"({"image": "bomb"})")), ImageError);
    EXPECT_THROW(cover_jpeg(fixture_bytes(R"({"image": "bomb"})")), ImageError);
}

TEST(ResizeJpeg, AlphaDroppedKeepingStoredColour) {
    const std::string out = resize_jpeg(fixture_bytes(R"({"image": "transparent_png"})"));
    EXPECT_EQ(bands(out), 3);
    expect_near(pixel(out, 10, 10), {255, 0, 0});
    const std::string cover = cover_jpeg(fixture_bytes(R"({"image": "transparent_png"})"));
    expect_near(pixel(cover, 10, 10), {255, 0, 0});
}

TEST(ResizeJpeg, GifTransparentIndexKeepsPaletteColour) {
    const std::string out = resize_jpeg(fixture_bytes(R"({"image": "transparent_gif"})"));
    expect_near(pixel(out, 10, 10), {0, 200, 0});
}

TEST(ResizeJpeg, GreyPaletteAndAnimatedBecomeRgb) {
    const std::string grey = resize_jpeg(fixture_bytes(R"({"image": "PNG", "mode": "L", "color": 90})"));
    EXPECT_EQ(bands(grey), 3);
    expect_near(pixel(grey, 5, 5), {90, 90, 90});
    const std::string anim = resize_jpeg(fixture_bytes(R"({"image": "animated_gif"})"));
    expect_near(pixel(anim, 5, 5), {255, 0, 0}, 20);  // the first frame
    const std::string pal = resize_jpeg(fixture_bytes(R"({"image": "PNG", "mode": "P", "color": 3})"));
    EXPECT_EQ(bands(pal), 3);
}

TEST(ResizeJpeg, OrientationNotAppliedNorCopied) {
    // A red-left/blue-right JPEG tagged "rotate 90": served as stored, without EXIF.
    const std::string src = fixture_bytes(R"({"image": "JPEG", "size": [60, 40], "exif_orientation": 6})");
    ASSERT_TRUE(has_exif(src));
    const std::string out = resize_jpeg(src);
    EXPECT_EQ(image_size(out), (Size{60, 40}));
    EXPECT_FALSE(has_exif(out));
    const std::string split = fixture_bytes(R"({"image": "split", "size": [60, 40]})");
    const std::string o2 = resize_jpeg(split);
    expect_near(pixel(o2, 5, 20), {255, 0, 0}, 30);
    expect_near(pixel(o2, 55, 20), {0, 0, 255}, 30);
    const std::string cover = cover_jpeg(src);
    EXPECT_FALSE(has_exif(cover));
}

TEST(CoverJpeg, RecipeSizes) {
    struct Case {
        const char* fmt;
        int w, h;
        Size want;
    };
    for (const Case& c : {Case{"JPEG", 1000, 1500, {187, 280}}, Case{"PNG", 300, 100, {200, 67}},
                          Case{"JPEG", 150, 100, {150, 100}}, Case{"WEBP", 2500, 3500, {200, 280}},
                          Case{"JPEG", 4000, 20, {200, 1}}}) {
        const std::string src = fixture_bytes(std::string(R"({"image": ")") + c.fmt + R"(", "size": [)" +
                                              std::to_string(c.w) + "," + std::to_string(c.h) + "]}");
        const std::string out = cover_jpeg(src);
        EXPECT_EQ(image_size(out), c.want) << c.fmt << " " << c.w << "x" << c.h;
        EXPECT_EQ(bands(out), 3);
    }
}

TEST(EncodeRgbJpeg, HonoursStride) {
    std::vector<unsigned char> px(4 * 8 * 2, 0);  // 2 rows of 4 pixels, 8 bytes of padding each
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) px[y * 20 + x * 3] = 250;
    const std::string out = encode_rgb_jpeg(px.data(), 4, 2, 20, 95);
    EXPECT_EQ(image_size(out), (Size{4, 2}));
    expect_near(pixel(out, 1, 1), {250, 0, 0}, 30);
}

}  // namespace
}  // namespace pagora
