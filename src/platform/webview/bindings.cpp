/*
 * Keeps the table of methods a page can call and converts between calls and JSON text. ParseCall
 * yields an envelope whose method name passes ValidMethodName, the rule Add also applies; Invoke
 * looks a name up and runs its method; EncodeOutcome writes the result or failure as the reply.
 */
#include "platform/webview/bindings.hpp"

#include <exception>

namespace ekv::webview {

bool ValidMethodName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!alpha(name[0])) return false;
  for (char c : name) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

Status Bindings::Add(std::string name, Method method) {
  if (!ValidMethodName(name)) return base::Fail("invalid method name: " + name);
  // emplace leaves the table unchanged when the name is taken, so the first binding stays. By then
  // name may be moved from, and the message cannot quote it.
  if (!methods_.emplace(std::move(name), std::move(method)).second) {
    return base::Fail("method bound twice");
  }
  return base::Ok();
}

std::vector<std::string> Bindings::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, m] : methods_) out.push_back(name);
  return out;
}

Result<json::Raw> Bindings::Invoke(std::string_view name, const Args& args) const {
  auto it = methods_.find(name);
  if (it == methods_.end()) return base::Fail(ErrUnknownMethod.With(std::string(name)));
  try {
    return it->second(args);
  } catch (const std::exception& e) {
    return base::Fail(std::string("internal error: ") + e.what());
  } catch (...) {
    return base::Fail("internal error");
  }
}

Result<CallEnvelope> ParseCall(std::string_view text) {
  // Checked before decoding, so text above 8 MiB never reaches the JSON decoder.
  if (text.size() > kMaxCallBytes) return base::Fail(ErrBadCall.With("call too large"));
  json::DecodeOptions options = json::kStrict;
  options.exact_names = true;
  options.max_depth = 64;
  auto call = json::Decode<CallEnvelope>(text, options);
  if (!call) return base::Fail(ErrBadCall.With(call.error().Message()));
  if (!ValidMethodName(call->method)) return base::Fail(ErrBadCall.With("invalid method name"));
  return call;
}

std::string EncodeOutcome(const Result<json::Raw>& outcome, std::optional<uint64_t> id) {
  std::string out = "{";
  auto member = [&](std::string_view name) {
    // out starts as "{", so a size above 1 means a member precedes this one.
    if (out.size() > 1) out += ',';
    json::AppendQuoted(out, name);
    out += ':';
  };
  if (id) {
    member("id");
    out += std::to_string(*id);
  }
  if (!outcome) {
    member("error");
    json::AppendQuoted(out, outcome.error().Message());
  } else if (!outcome->text.empty()) {
    // Compacted and escaped as any JSON the system writes; a method that
    // produced invalid JSON fails its call rather than the page.
    std::string value;
    // Written to a separate string, so a failure part-way leaves no half-written "value" in out.
    json::Writer w(value);
    w.RawValue(outcome->text);
    if (w.failure()) {
      member("error");
      json::AppendQuoted(out, "method returned invalid JSON");
    } else {
      member("value");
      out += value;
    }
  }
  out += '}';
  return out;
}

}  // namespace ekv::webview
