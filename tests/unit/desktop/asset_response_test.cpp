/*
 * Checks how an agent's JSON reply becomes a response with status, headers and body. Each field is
 * read on its own: one that is absent or unusable falls back to 200, application/octet-stream or
 * an empty body without spoiling the others. A failed call, or a reply whose status or type cannot
 * be sent, becomes a 503 with neither headers nor body.
 */
#include <gtest/gtest.h>

#include "core/json/json_reader.h"
#include "desktop/image_scheme.h"

namespace mb {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers with_type(std::string type) { return {{"Cache-Control", "no-store"}, {"Content-Type", std::move(type)}}; }

TEST(AssetResponse, FollowsTheAgentsReply) {
  struct Case {
    char const* reply;
    int status;
    Headers headers;
    std::string body;
  };
  // Only a non-negative integer counts as a status, so 404.0, 4e2 and -404 all give 200. An
  // integer keeps its low 16 bits: 65940 - 65536 = 404. Base64 is strict: "aGk=" is "hi", while
  // "aGl=" sets bits that belong to no byte and gives an empty body.
  Case const cases[] = {
      {R"({"status":404})", 404, with_type("application/octet-stream"), ""},
      {R"({"mime":"image/png","data":"iVBORw0KGgo="})", 200, with_type("image/png"), "\x89PNG\r\n\x1a\n"},
      {R"({"status":"200"})", 200, with_type("application/octet-stream"), ""},
      {R"({"status":200.5})", 200, with_type("application/octet-stream"), ""},
      {R"({"status":404.0})", 200, with_type("application/octet-stream"), ""},
      {R"({"status":4e2})", 200, with_type("application/octet-stream"), ""},
      {R"({"status":-404})", 200, with_type("application/octet-stream"), ""},
      {R"({"status":65940})", 404, with_type("application/octet-stream"), ""},
      {R"({"status":201,"mime":"text/plain","data":"aGk"})", 201, with_type("text/plain"), ""},  // unpadded
      {R"({"data":"aGk="})", 200, with_type("application/octet-stream"), "hi"},
      {R"({"data":"aGl="})", 200, with_type("application/octet-stream"), ""},  // trailing bits set
      {R"({"mime":7,"data":5})", 200, with_type("application/octet-stream"), ""},
      {R"("just a string")", 200, with_type("application/octet-stream"), ""},
      {R"(null)", 200, with_type("application/octet-stream"), ""},
      {R"({"mime":"text/html; charset=utf-8"})", 200, with_type("text/html; charset=utf-8"), ""},
  };
  for (auto const& c : cases) {
    auto reply = json::parse(c.reply);
    ASSERT_TRUE(reply) << c.reply;
    auto response = asset_response(Result<json::Value>(std::move(*reply)));
    EXPECT_EQ(response.status, c.status) << c.reply;
    EXPECT_EQ(response.headers, c.headers) << c.reply;
    EXPECT_EQ(response.body, c.body) << c.reply;
  }
}

TEST(AssetResponse, FailuresAndUnsendableAnswersAreABare503) {
  std::vector<Result<json::Value>> answers;
  answers.emplace_back(unexpected(Error{"not found"}));
  answers.emplace_back(unexpected(Error{"Agent service is not connected."}));
  // 99 and 1000 lie just outside the three-digit statuses, and 65536 comes down to 0 in 16 bits. A
  // line break in the type would start a header of its own, so the whole reply is refused.
  for (char const* reply : {R"({"status":99})", R"({"status":1000})", R"({"status":65536})", R"({"status":0})",
                            "{\"mime\":\"text/plain\\r\\nX-Evil: 1\"}", "{\"mime\":\"a\\u0000b\"}"}) {
    answers.emplace_back(std::move(*json::parse(reply)));
  }
  for (auto const& answer : answers) {
    auto response = asset_response(answer);
    EXPECT_EQ(response.status, 503);
    EXPECT_TRUE(response.headers.empty());
    EXPECT_TRUE(response.body.empty());
  }
}

}  // namespace
}  // namespace mb
