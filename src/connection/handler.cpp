/*
 * Answers one parsed JSON-RPC request with a serialized response string. initialize gets a fixed
 * result, tools/list gets the definitions built for the current config, and any other method
 * except tools/call gets error -32601. For tools/call it takes "name" and "arguments" from params
 * and runs execute_tool. It emits a "tool-called" activity event with ok, summary, tool name and a
 * UTC timestamp. The outcome text is wrapped in a one-item content array, with isError set on
 * failure.
 */
#include "connection/handler.hpp"

#include "tools/arguments.hpp"
#include "tools/catalog.hpp"
#include "tools/table.hpp"

#include <cstdio>
#include <utility>

namespace connection {
namespace json = platform::json;

namespace {

json::Value initialize_result() {
  return {{"capabilities", {{"tools", json::Value::object()}}},
          {"protocolVersion", "2024-11-05"},
          {"serverInfo", {{"name", "Corvane"}, {"version", "0.1.0"}}}};
}

// The list is built from the config, so two configs can list different tools.
json::Value tools_list_result(const config::AppConfig& config) {
  json::Value tools = json::Value::array();
  for (auto& entry : tools::tool_definitions(config))
    tools.push_back(std::move(entry));
  return {{"tools", std::move(tools)}};
}

} // namespace

std::string activity_summary(std::string_view tool, const json::Value& args) {
  const tools::Tool* found = tools::find_tool(tool);
  // An unknown tool gets an empty summary instead of an error.
  return found == nullptr ? std::string() : found->summary(args);
}

std::string format_utc(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  // floor rounds toward the past, so instants before the epoch still fall in the right day and
  // second.
  const auto day = floor<days>(instant);
  const auto second = floor<seconds>(instant);
  const year_month_day date(day);
  const hh_mm_ss time(second - day);
  // Always in 0 to 999,999,999, since second was floored from the same instant.
  const auto nanos = duration_cast<nanoseconds>(instant - second).count();

  char text[64];
  int length = std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
      static_cast<int>(time.seconds().count()));
  std::string out(text, static_cast<std::size_t>(length));
  if (nanos != 0) {
    // For example 500,000,000 ns gives ".500", 2,000 ns gives ".000002", and 1,500 ns needs all
    // nine digits: ".000001500".
    if (nanos % 1'000'000 == 0)
      length =
          std::snprintf(text, sizeof text, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    else if (nanos % 1'000 == 0)
      length = std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(nanos / 1'000));
    else
      length = std::snprintf(text, sizeof text, ".%09lld", static_cast<long long>(nanos));
    out.append(text, static_cast<std::size_t>(length));
  }
  out += "+00:00";
  return out;
}

platform::Task<std::string> handle_request(RpcRequest request, AppHandle& app,
                                           const config::AppConfig& config,
                                           SessionEnabled& session_enabled) {
  if (request.method == "initialize")
    co_return success_response(std::move(request.id), initialize_result());
  if (request.method == "tools/list")
    co_return success_response(std::move(request.id), tools_list_result(config));
  if (request.method != "tools/call")
    co_return error_response(std::move(request.id), -32601, "Method not found: " + request.method);

  // Missing params become a null value, so the lookups below are made on null.
  const json::Value params = request.params ? std::move(*request.params) : json::Value();
  const json::Value* name_value = tools::find_argument(params, "name");
  // An absent or non-string name becomes empty and still goes through execute_tool, which decides
  // how to answer it.
  std::string name =
      name_value != nullptr && name_value->is_string() ? name_value->get<std::string>() : "";
  const json::Value* args_value = tools::find_argument(params, "arguments");
  json::Value args = args_value != nullptr ? *args_value : json::Value();

  // Taken before args is moved into execute_tool.
  std::string summary = activity_summary(name, args);
  tools::ToolOutcome outcome =
      co_await execute_tool(name, std::move(args), app, config, session_enabled);

  json::Value event = {{"ok", outcome.ok()},
                       {"summary", std::move(summary)},
                       {"tool", name},
                       {"ts", format_utc(std::chrono::system_clock::now())}};
  // The error key is present only on failure.
  if (!outcome.ok())
    event["error"] = outcome.text();
  app.emit("tool-called", event);

  // A tool failure stays a successful JSON-RPC response; the failure shows in isError and in the
  // "Error: " prefix of the text.
  std::string text = outcome.ok() ? std::move(outcome).text() : "Error: " + outcome.text();
  json::Value result = {
      {"content", json::Value::array({{{"text", std::move(text)}, {"type", "text"}}})},
      {"isError", !outcome.ok()}};
  co_return success_response(std::move(request.id), std::move(result));
}

} // namespace connection
