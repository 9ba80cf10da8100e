// The identity provider's token reply through its decoder. A decoded token must be what the
// reply holds and fit a header; a refused reply must say why without quoting the token.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "policy/records_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace proctor;
  using fuzz::check;
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const Result<Token> decoded = decodeToken(reply);

  // The reply as a plain parse reads it, for comparison.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  std::string_view accessToken;
  const bool hasStringToken =
      parser.parse(reply.data(), reply.size()).get(root) == simdjson::SUCCESS && root.is_object() &&
      root["access_token"].get(accessToken) == simdjson::SUCCESS;

  if (decoded) {
    const Token& token = decoded.value();
    check(hasStringToken && token.access_token == accessToken,
          "the decoded token is not the reply's access_token", token.access_token);
    check(!token.access_token.empty(), "an empty token was accepted");
    for (const char c : token.access_token) {
      check(c > 0x20 && c < 0x7f, "a token that cannot go into a header was accepted",
            token.access_token);
    }
    return 0;
  }
  const std::string& reason = decoded.failure().text;
  check(decoded.failure().kind == FailureKind::decode, "a refused reply is not a decode failure");
  check(!reason.empty(), "a refused reply has no reason");
  // Reasons name keys and fixed problems only, none of which is a run of 20 visible characters;
  // such a run in the reason can only come from the token.
  if (hasStringToken && accessToken.size() >= 20 &&
      accessToken.find(' ') == std::string_view::npos) {
    check(reason.find(accessToken) == std::string::npos, "the reason quotes the token", reason);
  }
  return 0;
}
