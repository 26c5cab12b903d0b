// The loopback host with a small binding table, for the browser test: prints
// its start page and staging folder, then serves until "/quit".
#include <cstdio>
#include <string>

#include "platform/webview/loopback_host.hpp"
#include "platform/webview/testing.hpp"

using namespace ekv;
using namespace ekv::webview;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <front-end folder>\n", argv[0]);
    return 2;
  }
  Bindings b;
  bool ok = b.Add("Echo", [](const Args& a) -> Result<json::Raw> {
               return json::Raw{json::Encode(a).value()};
             }).has_value();
  ok = ok && b.Add("Fail", [](const Args& a) -> Result<json::Raw> {
                return base::Fail(a.empty() ? std::string("failed") : a[0].text());
              }).has_value();
  ok = ok &&
       b.Add("Nothing", [](const Args&) -> Result<json::Raw> { return json::Raw{}; }).has_value();
  if (!ok) return 1;

  auto assets = Assets::FromDirectory(argv[1]);
  if (!assets) {
    std::fprintf(stderr, "%s\n", assets.error().what());
    return 1;
  }
  return webview::testing::ServeUntilQuit(std::move(*assets), b) ? 0 : 1;
}
