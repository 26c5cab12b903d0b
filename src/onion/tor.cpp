#include "onion/tor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/read_until.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "localfs/localfs.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/tor/process.hpp"

namespace ekv::onion {

namespace fs = std::filesystem;
using asio::ip::tcp;
using base::Error;
using base::Fail;

namespace {

constexpr char kExitedDuringStartup[] =
    "Tor exited during startup; check the expert bundle and that this network is not running "
    "twice";
constexpr char kNoTor[] =
    "install the Tor Expert Bundle for this operating system and place its tor folder beside "
    "Kestrowin, or install the tor executable on PATH";
constexpr std::string_view kChecksumTag = ".onion checksum";

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::array<uint8_t, 2> checksum(base::ByteView key) {
  base::Bytes in(kChecksumTag.begin(), kChecksumTag.end());
  base::Append(in, key);
  in.push_back(3);
  auto h = crypto::Sha3_256(in);
  return {h[0], h[1]};
}

bool worldWritable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IWOTH) != 0;
}

// A regular executable file that nobody but its owners can replace: neither
// it nor its folder (nor, for a link, the real file's folder) is writable by
// everyone.
bool usable(const fs::path& candidate) {
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::access(candidate.c_str(), X_OK) != 0) return false;
  if ((st.st_mode & S_IWOTH) != 0 || worldWritable(candidate.parent_path())) return false;
  std::error_code ec;
  fs::path real = fs::canonical(candidate, ec);
  return !ec && !worldWritable(real.parent_path());
}

}  // namespace

bool loopbackEndpoint(std::string_view text) {
  constexpr std::string_view kHost = "127.0.0.1:";
  if (!text.starts_with(kHost)) return false;
  std::string_view port = text.substr(kHost.size());
  if (port.empty() || port.size() > 5) return false;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v > 0 && v <= 65535;
}

std::string HostFromKey(base::ByteView key) {
  base::Bytes raw(key.begin(), key.end());
  auto sum = checksum(key);
  raw.insert(raw.end(), sum.begin(), sum.end());
  raw.push_back(3);
  return encoding::Base32Encode(raw, encoding::Letters::kLower) + ".onion";
}

bool ValidHost(std::string_view host) {
  if (host.size() != 62 || !host.ends_with(".onion")) return false;
  for (char c : host) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  auto raw = encoding::Base32Decode(host.substr(0, 56), encoding::Letters::kLower);
  if (!raw || raw->size() != 35 || (*raw)[34] != 3) return false;
  auto sum = checksum(base::ByteView(raw->data(), 32));
  return (*raw)[32] == sum[0] && (*raw)[33] == sum[1];
}

Result<std::string> torBinaryFrom(const std::string& app_dir, const std::string& path_env,
                                  const std::string& fallback) {
  std::vector<fs::path> roots;
  if (!app_dir.empty()) {
    fs::path app(app_dir);
    roots.push_back(app);
    if (app.filename() == "MacOS" && app.parent_path().filename() == "Contents") {
      roots.push_back(app.parent_path() / "Resources");
      roots.push_back(app.parent_path().parent_path().parent_path());
    }
  }
  for (const auto& root : roots) {
    for (const fs::path& place : {root / "tor-bundle" / "tor", root / "tor"}) {
      if (usable(place / "tor")) return (place / "tor").string();
    }
  }
  size_t start = 0;
  while (start <= path_env.size()) {
    size_t end = path_env.find(':', start);
    if (end == std::string::npos) end = path_env.size();
    std::string dir = path_env.substr(start, end - start);
    start = end + 1;
    // An empty or relative entry names the working folder.
    if (dir.empty() || dir.front() != '/') continue;
    if (usable(fs::path(dir) / "tor")) return (fs::path(dir) / "tor").string();
  }
  // Debian's package puts tor outside a user's usual PATH.
  if (!fallback.empty() && usable(fallback)) return fallback;
  return Fail(kNoTor);
}

Result<std::string> torBinary() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const char* path = std::getenv("PATH");
  return torBinaryFrom(ec ? std::string() : exe.parent_path().string(),
                       path != nullptr ? path : "");
}

std::vector<std::string> torArguments(const CommandLine& c) {
  fs::path run(c.run_dir);
  std::string torrc = (run / "torrc").string();
  std::vector<std::string> a = {"--defaults-torrc",
                                torrc,
                                "-f",
                                torrc,
                                "--DataDirectory",
                                c.data_dir,
                                "--ControlPort",
                                "127.0.0.1:auto",
                                "--ControlPortWriteToFile",
                                (run / "control").string(),
                                "--CookieAuthentication",
                                "1",
                                "--CookieAuthFile",
                                (run / "cookie").string(),
                                "--ClientOnly",
                                "1",
                                "--Log",
                                "warn stderr",
                                "--__OwningControllerProcess",
                                std::to_string(c.owner_pid)};
  fs::path data = fs::path(c.executable).parent_path().parent_path() / "data";
  auto regular = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  if (regular(data / "geoip")) {
    a.push_back("--GeoIPFile");
    a.push_back((data / "geoip").string());
  }
  if (regular(data / "geoip6")) {
    a.push_back("--GeoIPv6File");
    a.push_back((data / "geoip6").string());
  }
  if (!c.target.empty()) {
    a.push_back("--HiddenServiceDir");
    a.push_back((fs::path(c.data_dir) / "service").string());
    a.push_back("--HiddenServiceVersion");
    a.push_back("3");
    a.push_back("--HiddenServicePort");
    a.push_back("31080 " + c.target);
  }
  a.push_back("--SocksPort");
  if (c.launch) {
    a.push_back("127.0.0.1:auto NoOnionTraffic IsolateDestAddr IsolateDestPort");
  } else if (c.socks) {
    a.push_back("127.0.0.1:auto OnionTrafficOnly");
  } else {
    a.push_back("0");
  }
  if (c.launch) {
    a.push_back("--SafeSocks");
    a.push_back("1");
  }
  return a;
}

// ---- the handle ----

TorProcess::~TorProcess() {
  // A handle dropped without Close still leaves no child and no run folder.
  child_.reset();
  if (!temp_.empty()) {
    std::error_code ec;
    fs::remove_all(temp_, ec);
  }
}

long TorProcess::Pid() const { return child_ ? static_cast<long>(child_->Pid()) : 0; }

asio::awaitable<void> TorProcess::watch(std::shared_ptr<TorProcess> self) {
  co_await base::FirstOf(self->child_->Wait(), WhenEnded(self->ctx_.Get()));
  if (self->child_->Running()) co_await self->child_->Stop(std::chrono::seconds(1));
  self->done_.Cancel();
}

asio::awaitable<void> TorProcess::Done() { co_await WhenEnded(done_.Get()); }

asio::awaitable<void> TorProcess::Close() {
  auto self = shared_from_this();  // the last owner may let go meanwhile
  bool first;
  {
    std::lock_guard lock(mu_);
    first = !closing_;
    closing_ = true;
  }
  if (!first) {
    co_await WhenEnded(closed_.Get());
    co_return;
  }
  ctx_.Cancel();
  co_await WhenEnded(done_.Get());
  std::error_code ec;
  if (!temp_.empty()) fs::remove_all(temp_, ec);
  closed_.Cancel();
}

// ---- the control-port exchange ----

namespace {

// One reply line, CRLF included, of at most 1024 bytes.
asio::awaitable<Result<std::string>> readLine(tcp::socket& s, std::string& buf) {
  auto [ec, n] =
      co_await asio::async_read_until(s, asio::dynamic_buffer(buf, 1024), '\n', kAsTuple);
  if (ec) co_return Fail(Error::FromCode(ec, "read from the Tor controller"));
  std::string line = buf.substr(0, n);
  buf.erase(0, n);
  co_return line;
}

asio::awaitable<Status> writeText(tcp::socket& s, std::string_view text) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(text), kAsTuple);
  if (ec) co_return Fail(Error::FromCode(ec, "write to the Tor controller"));
  co_return base::Ok();
}

asio::awaitable<Result<std::string>> exchange(tcp::socket& s, base::ByteView cookie) {
  std::string buf;
  std::string auth = "AUTHENTICATE " + encoding::HexEncode(cookie) + "\r\n";
  auto sent = co_await writeText(s, auth);
  crypto::Cleanse(auth.data(), auth.size());
  if (!sent) co_return Fail(sent.error());
  auto line = co_await readLine(s, buf);
  if (!line) co_return Fail(line.error());
  if (*line != "250 OK\r\n") co_return Fail("Tor controller authentication failed");

  EKV_CO_CHECK(co_await writeText(s, "GETINFO net/listeners/socks\r\n"));
  line = co_await readLine(s, buf);
  if (!line) co_return Fail(line.error());
  auto value = listenerValue(*line);
  if (!value) co_return Fail(value.error());
  line = co_await readLine(s, buf);
  if (!line) co_return Fail(line.error());
  if (*line != "250 OK\r\n") co_return Fail("incomplete Tor control response");
  if (!value->empty() && !loopbackEndpoint(*value)) {
    co_return Fail("Tor SOCKS is not bound to the expected loopback address");
  }
  co_return std::move(*value);
}

}  // namespace

Result<std::string> listenerValue(std::string_view v) {
  if (v.ends_with("\r\n")) v.remove_suffix(2);
  constexpr std::string_view kPrefix = "250-net/listeners/socks=";
  if (!v.starts_with(kPrefix)) return Fail("unexpected Tor control listener response");
  v = trimSpace(v.substr(kPrefix.size()));
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

std::optional<std::string> controlEndpoint(std::string_view text) {
  text = trimSpace(text);
  if (text.size() > 4 && text.starts_with("PORT=")) text.remove_prefix(5);
  if (!loopbackEndpoint(text)) return std::nullopt;
  return std::string(text);
}

asio::awaitable<Result<std::string>> listeners(Context ctx, std::string control,
                                               base::ByteView cookie) {
  if (!loopbackEndpoint(control) || cookie.size() != 32) {
    co_return Fail("invalid Tor control endpoint");
  }
  auto colon = control.rfind(':');
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"),
                   static_cast<uint16_t>(std::stoi(control.substr(colon + 1))));
  tcp::socket s(co_await asio::this_coro::executor);
  auto c = co_await base::WithDeadline(ctx, s.async_connect(ep, kAsTuple));
  if (!c) co_return Fail(c.error());
  if (auto [ec] = *c; ec) co_return Fail(Error::FromCode(ec, "connect to the Tor controller"));
  auto r =
      co_await base::WithDeadline(ctx.WithTimeout(std::chrono::seconds(1)), exchange(s, cookie));
  std::error_code ignored;
  s.close(ignored);
  co_return r;
}

// ---- starting ----

namespace {

Result<std::string> makeRunDir(const fs::path& folder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto rnd = EKV_TRY(crypto::RandomBytes(10));
    fs::path run = folder / ("session-" + encoding::Base32Encode(rnd));
    if (::mkdir(run.c_str(), 0700) == 0) return run.string();
    if (errno != EEXIST) return base::FailErrno("mkdir " + run.string());
  }
  return Fail("cannot create a Tor run folder");
}

struct Prepared {
  fs::path dir;
  std::string run;
};

// The data folder, a fresh run folder and its empty "torrc"; the run folder
// goes again when a later step fails.
Result<Prepared> prepare(const std::string& folder, bool has_target) {
  std::error_code ec;
  fs::path dir = fs::absolute(folder, ec);
  if (ec) return Fail(Error::FromCode(ec, "absolute " + folder));
  dir = dir.lexically_normal();
  if (!dir.has_filename() && dir.has_parent_path()) dir = dir.parent_path();
  EKV_CHECK(localfs::PrivateDir(dir));
  std::string run = EKV_TRY(makeRunDir(dir));
  auto st = localfs::WriteNew(fs::path(run) / "torrc", {});
  if (st && has_target) st = localfs::PrivateDir(dir / "service");
  if (!st) {
    std::error_code ignored;
    fs::remove_all(run, ignored);
    return Fail(st.error());
  }
  return Prepared{dir, run};
}

struct Ready {
  std::string result;
  std::string socks;
};

// One readiness attempt; nullopt while tor is not ready yet.
asio::awaitable<std::optional<Ready>> attempt(Context ctx, fs::path folder, fs::path run,
                                              bool has_target, bool socks) {
  auto control = localfs::Read(run / "control", 128);
  auto cookie = localfs::Read(run / "cookie", 32);
  if (!control || !cookie || cookie->size() != 32) {
    if (cookie) crypto::Cleanse(cookie->data(), cookie->size());
    co_return std::nullopt;
  }
  auto address = controlEndpoint(base::AsText(*control));
  if (!address) {
    crypto::Cleanse(cookie->data(), cookie->size());
    co_return std::nullopt;
  }
  auto reported = co_await listeners(ctx, *address, *cookie);
  crypto::Cleanse(cookie->data(), cookie->size());
  if (!reported) co_return std::nullopt;
  Ready ready;
  if (socks) {
    if (!loopbackEndpoint(*reported)) co_return std::nullopt;
    ready.socks = *reported;
  }
  if (has_target) {
    auto host = localfs::Read(folder / "service" / "hostname", 128);
    if (!host) co_return std::nullopt;
    std::string name(trimSpace(base::AsText(*host)));
    if (!ValidHost(name)) co_return std::nullopt;
    ready.result = name;
  } else {
    if (!loopbackEndpoint(*reported)) co_return std::nullopt;
    ready.result = *reported;
  }
  co_return ready;
}

}  // namespace

asio::awaitable<Result<TorStart>> startTorProcess(Context ctx, std::string folder,
                                                  std::string target, bool socks, bool launch,
                                                  TorSettings settings) {
  if (launch && (!target.empty() || !socks)) {
    co_return Fail("launch transport cannot host a participant service");
  }
  if ((!target.empty() && !loopbackEndpoint(target)) || (target.empty() && !socks)) {
    co_return Fail("invalid local Tor service configuration");
  }
  std::string exe = settings.executable;
  if (exe.empty()) {
    auto found = torBinary();
    if (!found) co_return Fail(found.error());
    exe = *found;
  }
  // Folder work waits on the disk (flushes): off the event loop.
  bool has_target = !target.empty();
  // The closure holds only a reference into this frame: g++ 12 miscopies
  // closures that own strings into coroutine frames.
  const std::string* folder_ref = &folder;
  auto prepared = co_await base::RunOn(
      base::BlockingPool(), [folder_ref, has_target] { return prepare(*folder_ref, has_target); });
  if (!prepared) co_return Fail(prepared.error());
  fs::path dir = prepared->dir;
  std::string run = prepared->run;
  auto removeRun = [&] {
    std::error_code ignored;
    fs::remove_all(run, ignored);
  };
  CommandLine cl{exe, dir.string(), run, target, socks, launch, static_cast<long>(::getpid())};
  tor::LaunchOptions lo;
  lo.executable = exe;
  lo.args = torArguments(cl);
  lo.args.insert(lo.args.end(), settings.extra_args.begin(), settings.extra_args.end());
  auto child = tor::Process::Start(co_await asio::this_coro::executor, lo);
  if (!child) {
    removeRun();
    co_return Fail(child.error());
  }
  std::shared_ptr<TorProcess> p(new TorProcess(ctx));
  p->child_ = std::move(*child);
  p->temp_ = run;
  asio::co_spawn(co_await asio::this_coro::executor, TorProcess::watch(p), asio::detached);

  Context startup = ctx.WithTimeout(settings.startup_limit);
  for (;;) {
    if (p->Exited()) {
      co_await p->Close();
      co_return Fail(kExitedDuringStartup);
    }
    if (startup.Done()) {
      base::Error why = startup.Err().error();
      co_await p->Close();
      co_return Fail(
          Error::Wrapped("Tor failed to initialize its local listener: " + why.Message(), why));
    }
    auto ready = co_await attempt(startup, dir, run, !target.empty(), socks);
    if (ready && !p->Exited()) {
      p->socks_ = ready->socks;
      co_return TorStart{p, ready->result};
    }
    // The next tick, or at once when tor exits or the limit ends.
    (void)co_await base::WithDeadline(startup.WithTimeout(settings.poll_interval),
                                      WhenEnded(p->done_.Get()));
  }
}

asio::awaitable<Result<TorStart>> start(Context ctx, std::string folder, bool service,
                                        TorSettings settings) {
  if (service) {
    co_return co_await startTorProcess(std::move(ctx), std::move(folder), kOperatorTarget, false,
                                       false, std::move(settings));
  }
  co_return co_await startTorProcess(std::move(ctx), std::move(folder), "", true, false,
                                     std::move(settings));
}

asio::awaitable<Result<Service>> StartService(Context ctx, std::string folder,
                                              TorSettings settings) {
  auto r = co_await start(std::move(ctx), (fs::path(folder) / "tor-operator").string(), true,
                          std::move(settings));
  if (!r) co_return Fail(r.error());
  co_return Service{std::move(r->second), std::move(r->first)};
}

}  // namespace ekv::onion
