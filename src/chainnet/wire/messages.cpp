#include "chainnet/wire/messages.hpp"

#include <system_error>

namespace ekv::chainnet {

// The file-system layer reports every failure on a named path (and every
// rename or link of two) as "<op> <path>: <reason>" with the platform code
// kept; nothing else the ledger, the engine or the voter returns carries one.
std::string remoteError(const base::Error& e) {
  const std::error_code code = e.Code();
  if (code &&
      (code.category() == std::generic_category() || code.category() == std::system_category()))
    return std::string(kStorageFailureText);
  return e.Message();
}

response errorResponse(const base::Error& e) {
  response r;
  r.Error = remoteError(e);
  return r;
}

response refusal(std::string_view text) {
  response out;
  out.Error = std::string(text);
  return out;
}

}  // namespace ekv::chainnet
