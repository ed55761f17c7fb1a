#pragma once
// The shell's text for a command argument that a command cannot use. The
// shell answers it for its own commands; the client's commands answer the same
// text, as the page cannot tell who extracted the argument.
#include <string>
#include <string_view>

#include "base/runtime/error.hpp"
#include "transport/messages/json.hpp"

namespace norbe::client {

// "invalid args `<key>` for command `<command>`: <reason>"
inline std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// ... with the reason "command <command> missing required key <key>".
inline std::string missing_argument(std::string_view command, std::string_view key) {
  return argument_error(command, key, "command " + std::string(command) + " missing required key " + std::string(key));
}

// ... with the reason "invalid type: <what was found>, expected <expected>".
inline std::string argument_type_error(std::string_view command, std::string_view key, const json::Value& found,
                                       std::string_view expected) {
  return argument_error(command, key, "invalid type: " + json::describe(found) + ", expected " + std::string(expected));
}

// The string held under `key`, or the text for its absence or wrong type.
inline Result<std::string> string_arg(const json::Value& args, std::string_view command, std::string_view key) {
  const json::Value* v = args.find(key);
  if (!v) return Error(missing_argument(command, key));
  if (!v->is_string()) return Error(argument_type_error(command, key, *v, "a string"));
  return v->as_string();
}

}  // namespace norbe::client
