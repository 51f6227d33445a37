/*
 * Checks how Router picks a route, checks the token, converts path parameters and turns failures
 * into responses, through its two entry points. dispatch() always gives an answer, while
 * try_fast() may return nothing, which tells the caller to go on to dispatch(). The expected
 * statuses fix the order of the steps: path, method, token, integer parameters, then the handler.
 * Routes and token checks are small lambdas, so the outcome depends only on the request.
 */
#include <gtest/gtest.h>

#include "api/router.h"

using namespace pagora;
using namespace pagora::http;

namespace {

Router make_router() {
    // The check reports a refusal by throwing; returning normally means the token is accepted. The
    // status and headers of the HttpError end up in the response.
    Router r("Pagora", [](const Request& req) {
        if (req.header("authorization").value_or("") != "Bearer good")
            throw HttpError(401, "Unauthorized", {{"WWW-Authenticate", "Basic"}});
    });
    r.add({.method = "GET", .path = "/open", .name = "open", .check_token = false, .note_activity = false,
           .handler = [](const Request&, const Args&) { return Response::json(Json{{"ok", true}}); }});
    // Naming n in integer_params is what has it validated before the handler runs, so the handler
    // can read it with num(); bid stays text.
    r.add({.method = "GET", .path = "/api/books/{bid}/pages/{n}", .name = "get_page",
           .check_token = true, .note_activity = false, .integer_params = {"n"},
           .handler = [](const Request&, const Args& a) {
               if (a.str("bid") == "missing") throw HttpError(404, "Book not found");
               // Stands for any exception that is not an HttpError. It becomes a plain 500 whose
               // body does not contain the message.
               if (a.str("bid") == "boom") throw std::runtime_error("disk on fire");
               return Response::json(Json{{"bid", a.str("bid")}, {"n", a.num("n")}});
           }});
    // Registered for POST only and behind the token, so a GET without a token shows that the
    // method is judged before the token: 405, not 401.
    r.add({.method = "POST", .path = "/api/scan", .name = "api_scan", .check_token = true, .note_activity = false,
           .handler = [](const Request&, const Args&) { return Response::json(Json{{"books", 0}}); }});
    return r;
}

struct Case {
    const char* method;
    const char* target;
    bool auth;
    int status;
    const char* body;  // exact body, or "" to skip
};

}  // namespace

TEST(Router, FailureLadder) {
    // An empty last segment does not match {n}, so it is a 404 and not a bad integer. Twenty nines
    // are well-formed digits but do not fit in 64 bits, which also gives 422. Signs are accepted,
    // text parameters arrive percent-decoded, and HEAD is answered by the GET route.
    const Case cases[] = {
        {"GET", "/nothing", false, 404, R"({"detail":"Not Found"})"},
        {"GET", "/api/books/x/pages/", true, 404, R"({"detail":"Not Found"})"},
        {"DELETE", "/open", false, 405, R"({"detail":"Method Not Allowed"})"},
        {"GET", "/api/scan", false, 405, R"({"detail":"Method Not Allowed"})"},
        {"GET", "/api/books/x/pages/abc", false, 401, R"({"detail":"Unauthorized"})"},
        {"GET", "/api/books/x/pages/abc", true, 422,
         R"({"detail":[{"type":"int_parsing","loc":["path","n"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"}]})"},
        {"GET", "/api/books/x/pages/99999999999999999999", true, 422, ""},
        {"GET", "/api/books/x/pages/-1", true, 200, R"({"bid":"x","n":-1})"},
        {"GET", "/api/books/%E4%BD%9C/pages/+3", true, 200, R"({"bid":"作","n":3})"},
        {"GET", "/api/books/missing/pages/1", true, 404, R"({"detail":"Book not found"})"},
        {"GET", "/api/books/boom/pages/1", true, 500, "Internal Server Error"},
        {"GET", "/open?x=1", false, 200, R"({"ok":true})"},
        {"HEAD", "/open", false, 200, ""},
        {"POST", "/api/scan", true, 200, R"({"books":0})"},
    };
    Router r = make_router();
    for (const Case& c : cases) {
        Request req = Request::make(c.method, c.target);
        if (c.auth) req.headers.emplace_back("Authorization", "Bearer good");
        Response res = r.dispatch(req);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
        // An empty expected body skips the comparison, so those rows check the status alone.
        if (*c.body) {
            EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
        }
    }
}

TEST(Router, ErrorHeadersAndContentTypes) {
    Router r = make_router();
    Request req = Request::make("GET", "/api/books/x/pages/1");
    Response res = r.dispatch(req);
    ASSERT_EQ(res.status, 401);
    ASSERT_EQ(res.headers.size(), 1u);
    EXPECT_EQ(res.headers[0].first, "WWW-Authenticate");
    EXPECT_EQ(res.headers[0].second, "Basic");

    Request del = Request::make("DELETE", "/open");
    Response d = r.dispatch(del);
    ASSERT_EQ(d.headers.size(), 1u);
    // Only GET was registered for the path; the router adds HEAD to the Allow value itself.
    EXPECT_EQ(d.headers[0].second, "GET, HEAD");

    Request boom = Request::make("GET", "/api/books/boom/pages/1");
    // Lower case on purpose: header names are matched without regard to case, as the other tests
    // send "Authorization".
    boom.headers.emplace_back("authorization", "Bearer good");
    // A prefix test, since a charset may follow the media type.
    EXPECT_EQ(r.dispatch(boom).content_type.rfind("text/plain", 0), 0u);
}

TEST(Router, OpenApiNamesTheTitle) {
    Router r = make_router();
    Json doc = r.openapi();
    EXPECT_EQ(doc["info"]["title"], "Pagora");
    // Paths are keyed by the template as registered, braces included.
    EXPECT_TRUE(doc["paths"].contains("/api/books/{bid}/pages/{n}"));
}

TEST(Router, FastPathAnswersOnlyWhatNeedsNoSlowWork) {
    // Declared before the router because its lambdas count through references to them.
    int slow_calls = 0, auth_calls = 0;
    Router r("Pagora", [&](const Request& req) {
        ++auth_calls;
        if (req.header("authorization").value_or("") != "Bearer good")
            throw HttpError(401, "Unauthorized", {{"WWW-Authenticate", "Basic"}});
    });
    // The fast handler answers only for n = 1; for other pages it returns nothing, leaving the
    // work to the ordinary handler.
    r.add({.method = "GET", .path = "/page/{n}", .name = "page",
           .check_token = true, .note_activity = false, .integer_params = {"n"},
           .handler = [&](const Request&, const Args&) {
               ++slow_calls;
               return Response::bytes("slow", "image/jpeg");
           },
           .fast = [](const Request&, const Args& a) -> std::optional<Response> {
               if (a.num("n") == 1) return Response::bytes("cached", "image/jpeg");
               return std::nullopt;
           }});
    r.add({.method = "GET", .path = "/slow", .name = "slow", .check_token = false, .note_activity = false,
           .handler = [](const Request&, const Args&) { return Response::json(1); }});

    auto with_auth = [](std::string target) {
        Request q = Request::make("GET", std::move(target));
        q.headers.emplace_back("Authorization", "Bearer good");
        return q;
    };
    // A good token is marked wherever the answer comes from: the connection proves itself
    // by it before the answer is made.
    Request cached = with_auth("/page/1");
    EXPECT_EQ(r.try_fast(cached)->body, "cached");
    EXPECT_TRUE(cached.auth_checked);
    Request miss = with_auth("/page/2");
    // Nothing comes back, yet the token has been checked and marked on the request that dispatch()
    // then receives.
    EXPECT_FALSE(r.try_fast(miss));
    EXPECT_TRUE(miss.auth_checked);
    EXPECT_EQ(r.dispatch(miss).body, "slow");
    Request bad = with_auth("/page/x");
    // Errors found before the handler need no slow work, so the fast path answers them itself.
    EXPECT_EQ(r.try_fast(bad)->status, 422);
    Request anon = Request::make("GET", "/page/1");
    // Reset so that only the anonymous request is counted: one check, and its 401 is the final
    // answer.
    auth_calls = 0;
    EXPECT_EQ(r.try_fast(anon)->status, 401);
    EXPECT_EQ(auth_calls, 1);
    EXPECT_FALSE(anon.auth_checked);
    Request nothing = Request::make("GET", "/nothing");
    EXPECT_EQ(r.try_fast(nothing)->status, 404);
    Request plain = Request::make("GET", "/slow");
    // A route without a fast handler is always left to dispatch(), and since this one checks no
    // token, the request stays unmarked.
    EXPECT_FALSE(r.try_fast(plain));
    EXPECT_FALSE(plain.auth_checked);
    // The single slow call is the dispatch() of /page/2; none of the try_fast() calls ran a
    // handler.
    EXPECT_EQ(slow_calls, 1);
}
