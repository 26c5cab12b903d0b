// The loopback host serving the real front end with "portable.js" loaded
// before "app.js", for the browser test of the portable transport: GetState
// answers a fixture, QuoteDroppedFile fails with the path it was handed.
// Prints its start page, then serves until "/quit".
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/webview/loopback_host.hpp"
#include "platform/webview/testing.hpp"

using namespace ekv;
using namespace ekv::webview;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <front-end folder> <state fixture>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::string state((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return 1;
  if (state.empty()) {
    std::fprintf(stderr, "empty state fixture %s\n", argv[2]);
    return 1;
  }

  auto assets = webview::testing::PortableFrontEnd(argv[1]);
  if (!assets) {
    std::fprintf(stderr, "%s\n", assets.error().what());
    return 1;
  }

  Bindings b;
  bool ok = b.Add("GetState", [&](const Args&) -> Result<json::Raw> {
               return json::Raw{state};
             }).has_value();
  ok =
      ok && b.Add("QuoteDroppedFile", [](const Args& a) -> Result<json::Raw> {
               return base::Fail(
                   std::string("quote asked for ").append(a.empty() ? std::string() : a[0].text()));
             }).has_value();
  if (!ok) return 1;

  return webview::testing::ServeUntilQuit(std::move(*assets), b) ? 0 : 1;
}
