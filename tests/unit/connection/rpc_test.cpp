#include "connection/rpc.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

using connection::error_response;
using connection::RpcError;
using connection::RpcRequest;
using connection::RpcResponse;
using connection::success_response;
using platform::json::Value;
using platform::json::write_compact;

namespace {

std::string nested_arrays(int depth, std::string_view inner = "0") {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

// Arrays and objects in turn: [{"a":[{"a":…}]}], `depth` levels in all.
std::string nested_mixed(int depth) {
  std::string text;
  for (int level = 0; level < depth; ++level)
    text += level % 2 == 0 ? "[" : R"({"a":)";
  text += "0";
  for (int level = depth - 1; level >= 0; --level)
    text += level % 2 == 0 ? "]" : "}";
  return text;
}

struct Readable {
  std::string text;
  std::string id; // compact form
  std::string method;
  std::optional<std::string> params; // compact form
  std::optional<std::string> jsonrpc;
};

} // namespace

TEST(RpcRequest, ReadsEveryAcceptedForm) {
  const Readable cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", "1", "initialize", std::nullopt, "2.0"},
      {R"({"id":null,"method":"m"})", "null", "m", std::nullopt, std::nullopt},
      {R"({"method":"m","params":null,"jsonrpc":"1.0","id":"a"})", R"("a")", "m", std::nullopt,
       "1.0"},
      {R"({"id":1,"method":"m","jsonrpc":null})", "1", "m", std::nullopt, std::nullopt},
      {R"({"id":[],"x":{"id":5,"method":[1,{"b":null}]},"method":"m","y":-1.5e300})", "[]", "m",
       std::nullopt, std::nullopt},
      {R"({"id":1,"method":"m","params":{"b":1,"a":[2],"b":3}})", "1", "m", R"({"a":[2],"b":3})",
       std::nullopt},
      {R"({"\u0069d":true,"method":"\u00e9"})", "true", "\xc3\xa9", std::nullopt, std::nullopt},
      {R"({"ID":1,"id":2,"Method":3,"method":"m"})", "2", "m", std::nullopt, std::nullopt},
      {" \t\r\n{\"id\":1,\"method\":\"m\"} \n", "1", "m", std::nullopt, std::nullopt},
      {R"([1,"tools/list",null,null])", "1", "tools/list", std::nullopt, std::nullopt},
      {R"([{"z":1,"a":2},"m",[false],"2.0"])", R"({"a":2,"z":1})", "m", "[false]", "2.0"},
      {R"({"id":0,"method":"m","params":)" + nested_arrays(126) + "}", "0", "m", nested_arrays(126),
       std::nullopt},
      {std::string(R"({"method":"m","id":)") + nested_arrays(126, "7") + "}",
       nested_arrays(126, "7"), "m", std::nullopt, std::nullopt},
      // Members other than id and params are skipped whatever their depth or content.
      {R"({"id":0,"method":"m","x":)" + nested_arrays(127) + "}", "0", "m", std::nullopt,
       std::nullopt},
      {R"({"id":0,"x":)" + nested_mixed(100000) + R"(,"method":"m"})", "0", "m", std::nullopt,
       std::nullopt},
      {R"({"id":0,"method":"m","jsonrpc":"2.0","x":)" + nested_arrays(100000) + "}", "0", "m",
       std::nullopt, "2.0"},
      {R"({"id":1,"x":[1e400,-1e400,{"y":1e999999}],"method":"m"})", "1", "m", std::nullopt,
       std::nullopt},
      {R"({"id":1,"method":"m","x":"\ud800","y":{"\udc00":["a\udbff\u0041"]}})", "1", "m",
       std::nullopt, std::nullopt},
      {R"({"id":1e-400,"method":"m"})", "0.0", "m", std::nullopt, std::nullopt},
      {R"({"\ud800":1,"id":1,"\udfff\ud800x":2,"method":"m"})", "1", "m", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 200));
    auto read = RpcRequest::deserialize(c.text);
    ASSERT_TRUE(read.ok()) << read.error();
    const RpcRequest& request = read.value();
    EXPECT_EQ(write_compact(request.id), c.id);
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.params ? std::optional(write_compact(*request.params)) : std::nullopt,
              c.params);
    EXPECT_EQ(request.jsonrpc, c.jsonrpc);
  }
}

TEST(RpcRequest, RefusesEveryOtherText) {
  const std::string cases[] = {
      "",
      " \n",
      R"({"method":"m"})",
      R"({"id":1})",
      R"({"ID":1,"method":"m"})",
      R"({"id":1,"method":5})",
      R"({"id":1,"method":null})",
      R"({"id":1,"method":"m","jsonrpc":2})",
      R"({"id":1,"method":"m","jsonrpc":{}})",
      R"({"id":1,"id":2,"method":"m"})",
      R"({"id":null,"method":"m","id":null})",
      R"({"id":1,"method":"m","params":null,"params":{}})",
      R"({"id":1,"method":"m","jsonrpc":null,"jsonrpc":"2.0"})",
      R"({"id":1,"method":"m","method":"m"})",
      R"({"id":1,"\u0069d":2,"method":"m"})",
      R"({"id":1,"method":"m"}x)",
      R"({"id":1,"method":"m"}{})",
      R"({"id":1,"method":"m",})",
      R"({"id":1,"method":"m","x":[1,]})",
      R"({"id":1,"method":"m","x":tru})",
      R"([1,"tools/list"])",
      R"([1,"tools/list",null])",
      R"([1,"tools/list",null,null,null])",
      R"([1,2,null,null])",
      R"([1,"m",null,3])",
      R"([{"id":1,"method":"m"}])",
      R"([{"id":1,"method":"m"},{"id":2,"method":"m"}])",
      R"("tools/list")",
      "5",
      "null",
      "true",
      "\xef\xbb\xbf{\"id\":1,\"method\":\"m\"}",
      R"({"id":0,"method":"m","params":)" + nested_arrays(127) + "}",
      R"({"method":"m","id":)" + nested_arrays(127) + "}",
      R"({"id":0,"method":"m","params":)" + nested_mixed(100000) + "}",
      R"([0,"m",)" + nested_arrays(127) + ",null]",
      // A raw NUL byte is never JSON, wherever it stands.
      std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})") + '\0' + "junk",
      std::string(R"({"id":1,"method":"m"})") + '\0',
      std::string(R"({"id":1,"method":"m"} )") + '\0' + ' ',
      std::string(R"({"id":1,"method":"m","x":")") + '\0' + "\"}",
      std::string(R"({"id":1,"method":"m",)") + '\0' + R"("x":1})",
      std::string(R"({"id":1,"method":"m","x":[1,)") + '\0' + "]}",
      '\0' + std::string(R"({"id":1,"method":"m"})"),
      // What the request keeps must fit its values.
      R"({"id":1e400,"method":"m"})",
      R"({"id":"\ud800","method":"m"})",
      R"({"id":1,"method":"\udc00"})",
      R"({"id":1,"method":"m","params":{"a":[-1e400]}})",
      R"({"id":1,"method":"m","params":{"\ud800":1}})",
      // Skipped members must still be well-formed.
      R"({"id":1,"method":"m","x":"\ud80"})",
      R"({"id":1,"method":"m","x":"\x"})",
      R"({"id":1,"method":"m","x":1.})",
      R"({"id":1,"method":"m","x":-})",
      R"({"id":1,"method":"m","x":01})",
      R"({"id":1,"method":"m","x":[1,]})",
      R"({"id":1,"method":"m","x":{"a"}})",
      R"({"id":1,"method":"m","x":{"a":1,}})",
      R"({"id":1,"method":"m","x":[}})",
      "{\"id\":1,\"method\":\"m\",\"x\":\"\xff\"}",
      "{\"id\":1,\"method\":\"m\",\"x\":\"\t\"}",
      R"({"id":1,"method":"m","x":)" + nested_arrays(100000).substr(1),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 200));
    auto read = RpcRequest::deserialize(text);
    EXPECT_FALSE(read.ok());
    if (!read.ok()) {
      EXPECT_FALSE(read.error().empty());
    }
  }
}

TEST(RpcRequest, FailureTextsNameTheExpectedForm) {
  auto scalar = RpcRequest::deserialize("5");
  ASSERT_FALSE(scalar.ok());
  EXPECT_NE(scalar.error().find("struct RpcRequest"), std::string::npos) << scalar.error();
  auto short_array = RpcRequest::deserialize("[1]");
  ASSERT_FALSE(short_array.ok());
  EXPECT_NE(short_array.error().find("struct RpcRequest with 4 elements"), std::string::npos)
      << short_array.error();
}

TEST(RpcResponse, WritesCompactTextInDeclaredKeyOrder) {
  EXPECT_EQ(error_response(7, -32601, "Method not found: x"),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: x"}})");
  EXPECT_EQ(success_response(nullptr, Value{{"z", 1}, {"a", {{"d", nullptr}, {"c", 2.5}}}}),
            R"({"jsonrpc":"2.0","id":null,"result":{"a":{"c":2.5,"d":null},"z":1}})");
  EXPECT_EQ(success_response("x", nullptr), R"({"jsonrpc":"2.0","id":"x","result":null})");
  EXPECT_EQ(error_response(Value::array({1, "a"}), -1, "q\"b\\s/\x01\b\t\n\f\r\x1f \xc3\xa9"),
            R"({"jsonrpc":"2.0","id":[1,"a"],"error":{"code":-1,)"
            R"("message":"q\"b\\s/\u0001\b\t\n\f\r\u001f é"}})");
  EXPECT_EQ((RpcResponse{3, std::nullopt, std::nullopt}.serialize()),
            R"({"jsonrpc":"2.0","id":3})");
  EXPECT_EQ((RpcResponse{3, Value(true), RpcError{-2147483647 - 1, ""}}.serialize()),
            R"({"jsonrpc":"2.0","id":3,"result":true,"error":{"code":-2147483648,"message":""}})");
}
