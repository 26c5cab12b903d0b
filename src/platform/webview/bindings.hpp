// The bound native object: one table of methods that both the window and the
// loopback host call into, and the JSON envelope a call travels in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/json/json.hpp"

namespace ekv::webview {

using base::Result;
using base::Status;

inline const base::Sentinel ErrUnknownMethod{"unknown method"};
inline const base::Sentinel ErrBadCall{"malformed call"};

using Args = std::vector<json::Value>;
// A method's result as JSON text; an empty Raw resolves the call with no value.
using Method = std::function<Result<json::Raw>(const Args& args)>;

class Bindings {
 public:
  // Names are what the page calls: letters, digits and '_', starting with a letter.
  Status Add(std::string name, Method method);
  std::vector<std::string> Names() const;
  // A method that throws fails the call instead of the process.
  Result<json::Raw> Invoke(std::string_view name, const Args& args) const;

 private:
  std::map<std::string, Method, std::less<>> methods_;
};

bool ValidMethodName(std::string_view name);

// {"id": n, "method": name, "args": [...]}; the loopback host's calls carry no id.
struct CallEnvelope {
  uint64_t id = 0;
  std::string method;
  Args args;
  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("method", method);
    v("args", args);
  }
};

inline constexpr size_t kMaxCallBytes = 8u << 20;

Result<CallEnvelope> ParseCall(std::string_view text);
// {"id":n,"value":...} or {"id":n,"error":"text"}; without an id, the same minus "id".
std::string EncodeOutcome(const Result<json::Raw>& outcome, std::optional<uint64_t> id);

}  // namespace ekv::webview
