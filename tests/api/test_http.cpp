// The server's request values: query parameters, cookies and percent-decoding.
#include <gtest/gtest.h>

#include "api/server/http.h"

using namespace pagora::http;

// Where a name repeats, the last value wins for parameters and cookies alike. A bare flag is
// present with an empty value, unlike a missing name, and malformed escapes such as %zz stay as
// written.
TEST(HttpParsing, QueryAndCookies) {
    Request req = Request::make("GET", "/x?token=a%2Bb&token=last&path=%E3%81%82+b&empty=&flag");
    req.headers.emplace_back("Cookie", "a=1; pg_token=\"quoted\"; pg_token=second");
    EXPECT_EQ(req.query("token"), "last");
    EXPECT_EQ(req.query("path"), "あ b");
    EXPECT_EQ(req.query("empty"), "");
    EXPECT_EQ(req.query("flag"), "");
    EXPECT_FALSE(req.query("missing"));
    EXPECT_EQ(req.cookie("pg_token"), "second");
    EXPECT_EQ(req.cookie("a"), "1");
    EXPECT_EQ(percent_decode("%zz%4", false), "%zz%4");
}
