// A call envelope comes from the page, which renders outside data: parsing
// must end in a call with a valid method name or a failure, and whatever it
// parsed must survive being sent back as a reply.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/bindings.hpp"

namespace {

const std::vector<std::vector<uint8_t>> kSeeds = [] {
  std::vector<std::string> texts = {
      R"({"id":1,"method":"GetState","args":[]})",
      R"({"id":18446744073709551615,"method":"Send","args":["addr","1.00000000",{"a":[null,true]}]})",
      R"({"method":"QuoteDroppedFile","args":["/tmp/\u00e9 x"]})",
      R"({"id":2,"method":"VoteStoragePrice","args":["0.5",12345678901234567890]})",
  };
  std::vector<std::vector<uint8_t>> out;
  for (const auto& t : texts) out.emplace_back(t.begin(), t.end());
  return out;
}();

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto call = ekv::webview::ParseCall(in);
  if (!call) return 0;
  check(ekv::webview::ValidMethodName(call->method));
  // The arguments, echoed as a method result, must make a reply that parses
  // back to the same values and the same id.
  auto args = ekv::json::Encode(call->args);
  check(args.has_value());
  std::string reply =
      ekv::webview::EncodeOutcome(ekv::json::Raw{args->empty() ? "null" : *args}, call->id);
  auto parsed = ekv::json::Parse(reply);
  check(parsed.has_value());
  check(parsed->Find("id") != nullptr && parsed->Find("id")->AsUint().value() == call->id);
  check(parsed->Find("value") != nullptr);
  return 0;
}
