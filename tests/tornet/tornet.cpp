/*
 * Brings up a private Tor network on loopback, three directory authorities and one plain relay,
 * and then clients and onion services on it, each a real tor process. Network drives its
 * io_context from one thread of its own; callers on other threads hand it coroutines and block
 * until they end. Startup picks ports, makes keys, builds the authority lines from those keys,
 * launches the relays and waits for a complete consensus. Clients come after that, as their
 * arguments carry the authorities' fingerprints. Stop ends the processes on the network's thread,
 * and then joins it and removes the directory.
 */
#include "tornet/tornet.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/tor/socks.hpp"
#include "platform/tor/testing.hpp"

namespace ekv::tornet {

using asio::ip::tcp;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using namespace std::chrono_literals;

namespace {

// Shared by every node of the network. The short voting schedule gives a
// first consensus within seconds; the Testing* votes hand every relay the
// flags that circuits and onion services need without waiting for uptime.
const char* const kCommonTorrc =
    "TestingTorNetwork 1\n"
    "UseDefaultFallbackDirs 0\n"
    "AssumeReachable 1\n"
    "ShutdownWaitLength 0\n"
    "SafeLogging 0\n"
    "TestingV3AuthInitialVotingInterval 5\n"
    "TestingV3AuthInitialVoteDelay 2\n"
    "TestingV3AuthInitialDistDelay 2\n"
    "V3AuthVotingInterval 10\n"
    "V3AuthVoteDelay 2\n"
    "V3AuthDistDelay 2\n"
    "TestingDirAuthVoteExit *\n"
    "TestingDirAuthVoteGuard *\n"
    "TestingDirAuthVoteHSDir *\n"
    "PathsNeededToBuildCircuits 0.67\n";

// The stream is tested once, after close, because a failed open, write or final flush each leaves
// its error state set.
Status writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
  f.close();
  if (!f) return Fail(Error("cannot write " + path));
  return base::Ok();
}

// A file that cannot be opened gives an error, not an empty string, so startClient can poll for a
// file that tor has yet to write.
Result<std::string> readFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return Fail(Error::FromErrno(ENOENT, "open " + path));
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Creates the last path component only, and accepts one that already exists. The chmod is needed
// because mkdir leaves an existing directory's mode alone, and tor refuses key and service
// directories that others can enter.
Status privateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::FailErrno("mkdir " + path);
  if (::chmod(path.c_str(), 0700) != 0) return base::FailErrno("chmod " + path);
  return base::Ok();
}

// Free loopback ports, all held until every one is chosen so none repeats.
Result<std::vector<uint16_t>> freePorts(asio::io_context& io, size_t n) {
  std::vector<tcp::acceptor> held;
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < n; ++i) {
    std::error_code ec;
    tcp::acceptor a(io);
    a.open(tcp::v4(), ec);
    // Port 0 lets the kernel choose a free port, which is then read back from the bound acceptor.
    if (!ec) a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ec);
    if (ec) return Fail(Error::FromCode(ec, "reserve a loopback port"));
    ports.push_back(a.local_endpoint().port());
    held.push_back(std::move(a));
  }
  // The acceptors close on return, so another process can still take a port before tor binds it.
  // The relay then exits, and Network::Start tries again with new ports.
  return ports;
}

// Returns the rest of the first line that starts with the key and a space, or an empty string if
// none does: key "fingerprint" on the line "fingerprint AB12" gives "AB12".
std::string firstField(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + " ")) return line.substr(key.size() + 1);
  }
  return {};
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// A plain HTTP/1.0 GET of a directory document; the body, for status 200 only.
asio::awaitable<Result<std::string>> httpGet(tcp::endpoint to, std::string path,
                                             base::Context deadline) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto c = co_await base::WithDeadline(deadline, s.async_connect(to, base::kAsTuple));
  if (!c || std::get<0>(*c)) co_return Fail(Error("directory unreachable"));
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  auto w = co_await base::WithDeadline(deadline,
                                       asio::async_write(s, asio::buffer(request), base::kAsTuple));
  if (!w || std::get<0>(*w)) co_return Fail(Error("directory write failed"));
  std::string response;
  // Under HTTP/1.0 the body ends where the server closes the connection, so this reads to end of
  // file, up to 4 MiB (4 << 20 bytes). End of file arrives as an error code inside the tuple,
  // which is why r alone is tested and the status line decides the rest.
  auto r = co_await base::WithDeadline(
      deadline, asio::async_read(s, asio::dynamic_buffer(response, 4 << 20), base::kAsTuple));
  if (!r) co_return Fail(Error::Wrap("directory read", r.error()));
  if (!response.starts_with("HTTP/1.0 200") && !response.starts_with("HTTP/1.1 200")) {
    co_return Fail(Error("directory answered " + response.substr(0, response.find('\r'))));
  }
  size_t body = response.find("\r\n\r\n");
  // The 4 skips the blank line's own "\r\n\r\n". A reply without one gives an empty body, which
  // the consensus check counts as zero relays.
  co_return body == std::string::npos ? std::string() : response.substr(body + 4);
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(base::kAsTuple);
}

}  // namespace

// The work guard has to exist before the thread starts: run() returns once it has nothing to do,
// and tasks spawned later would then never run.
Network::Network(Options options) : options_(std::move(options)) {
  work_.emplace(io_.get_executor());
  thread_ = std::thread([this] { io_.run(); });
}

Network::~Network() { (void)Stop(); }

// Call it from a thread other than the network's own, or the wait blocks the one thread that could
// finish the task. The locals captured by reference stay valid because this frame waits for the
// completion handler. What the task throws is rethrown in the caller.
void Network::Run(asio::awaitable<void> task) {
  std::promise<void> done;
  std::exception_ptr error;
  asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) {
    // Stored before set_value, whose synchronization makes it visible to the waiting thread.
    error = e;
    done.set_value();
  });
  done.get_future().wait();
  if (error) std::rethrow_exception(error);
}

// Makes up to three attempts, each a new Network with new ports and keys. Another try is made only
// after ErrRelayExited, where a lost port is a likely cause; other errors return at once.
Result<std::unique_ptr<Network>> Network::Start(Options options) {
  for (int attempt = 1;; ++attempt) {
    std::unique_ptr<Network> net(new Network(options));
    Status st = net->Run(net->start());
    if (st) return net;
    (void)net->Stop();
    if (!st.error().Is(ErrRelayExited) || attempt == 3) return Fail(st.error());
  }
}

Result<std::unique_ptr<tor::Process>> Network::launch(const std::string& executable,
                                                      std::vector<std::string> args,
                                                      const std::string& log) {
  tor::LaunchOptions o;
  o.executable = executable;
  o.args = std::move(args);
  // For a relay this is the tor.log that waitForConsensus quotes when the process has exited.
  o.output_path = log;
  // Launched from the network's own thread, so the tie ends them with it.
  o.die_with_owner = true;
  return tor::Process::Start(io_.get_executor(), o);
}

// Fills in each relay's fingerprint and each authority's v3ident. ClientArgs puts both into the
// authority lines, so this must finish before a torrc is written or a client started.
asio::awaitable<Status> Network::makeKeys() {
  // Authority keys (tor-gencert) and relay identities (tor itself) are made
  // side by side; the RSA key generation dominates a cold start.
  std::vector<std::unique_ptr<tor::Process>> jobs;
  for (auto& r : relays_) {
    if (r.authority) {
      std::string keys = r.dir + "/keys";
      EKV_CO_CHECK(privateDir(keys));
      // The passphrase is read from descriptor 0, so tor-gencert does not prompt on a terminal.
      // The certificate is made for 12 months and carries the same directory address that
      // ClientArgs gives out.
      auto p =
          launch(gencert_,
                 {"--create-identity-key", "--passphrase-fd", "0", "-m", "12", "-a",
                  base::Sprintf("127.0.0.1:%u", r.dir_port), "-i", keys + "/authority_identity_key",
                  "-s", keys + "/authority_signing_key", "-c", keys + "/authority_certificate"},
                 r.dir + "/gencert.log");
      if (!p) co_return Fail(p.error());
      jobs.push_back(std::move(*p));
    }
    // With --list-fingerprint tor creates the identity keys, writes the fingerprint file and
    // exits. It uses the data directory and nickname of the later torrc, so the running relay
    // keeps this identity. The empty file stands in for both configuration files, which keeps the
    // machine's own tor settings out.
    auto p = launch(
        tor_,
        {"--list-fingerprint", "--defaults-torrc", dir_ + "/empty", "-f", dir_ + "/empty",
         "--DataDirectory", r.dir, "--Nickname", r.name, "--ORPort",
         base::Sprintf("127.0.0.1:%u", r.or_port), "--DisableNetwork", "1", "--Log", "warn stderr"},
        r.dir + "/fingerprint.log");
    if (!p) co_return Fail(p.error());
    jobs.push_back(std::move(*p));
  }
  // The jobs already run side by side, so waiting for them in turn takes about as long as the
  // slowest.
  for (auto& j : jobs) co_await j->Wait();
  for (auto& j : jobs) {
    // A job with no status counts as failed, as does one that a signal ended.
    if (!j->WaitStatus() || *j->WaitStatus() != 0) co_return Fail(Error("key generation failed"));
  }
  for (auto& r : relays_) {
    // "<nickname> <FINGERPRINT>"
    auto fp = readFile(r.dir + "/fingerprint");
    if (!fp) co_return Fail(fp.error());
    // "auth0 AB12\n" gives "AB12". With no space, find returns npos, npos + 1 wraps to 0 and the
    // whole text is kept.
    r.fingerprint = trimmed(fp->substr(fp->find(' ') + 1));
    if (r.authority) {
      auto cert = readFile(r.dir + "/keys/authority_certificate");
      if (!cert) co_return Fail(cert.error());
      // An authority has two identities: the relay fingerprint above, and this one from its
      // certificate, which signs the directory votes' keys. The DirAuthority line needs both.
      r.v3ident = firstField(*cert, "fingerprint");
    }
  }
  co_return base::Ok();
}

// Usable once makeKeys has run. Each authority adds a flag and then its value as two elements, and
// start() relies on that pairing. The plain relay is left out because clients learn of it from the
// consensus.
std::vector<std::string> Network::ClientArgs() const {
  std::vector<std::string> args = {"--TestingTorNetwork", "1", "--UseDefaultFallbackDirs", "0"};
  for (const auto& r : relays_) {
    if (!r.authority) continue;
    args.push_back("--DirAuthority");
    args.push_back(base::Sprintf("%s orport=%u no-v2 v3ident=%s 127.0.0.1:%u %s", r.name.c_str(),
                                 r.or_port, r.v3ident.c_str(), r.dir_port, r.fingerprint.c_str()));
  }
  return args;
}

// Carries the same arguments as the network's own clients, so a tor started from these settings
// joins this network and not the public one.
onion::TorSettings Network::ParticipantSettings() const {
  onion::TorSettings settings;
  settings.executable = tor_;
  settings.extra_args = ClientArgs();
  return settings;
}

asio::awaitable<Status> Network::start() {
  tor_ = tor::testing::TorExecutable();
  auto gencert = tor::FindExecutable("tor-gencert");
  gencert_ = gencert ? *gencert : "/usr/bin/tor-gencert";
  if (options_.dir.empty()) {
    // mkdtemp overwrites the six X characters in place, hence the writable buffer, and creates the
    // directory with mode 0700.
    std::string t = (std::filesystem::temp_directory_path() / "ekv-tornet-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) co_return base::FailErrno("mkdtemp");
    dir_ = t;
  } else {
    dir_ = options_.dir;
    EKV_CO_CHECK(privateDir(dir_));
  }
  EKV_CO_CHECK(writeFile(dir_ + "/empty", ""));
  auto ports = freePorts(io_, 8);
  if (!ports) co_return Fail(ports.error());
  const char* names[] = {"auth0", "auth1", "auth2", "relay0"};
  for (size_t i = 0; i < 4; ++i) {
    Relay r;
    r.name = names[i];
    r.dir = dir_ + "/" + r.name;
    // Relay i takes ports 2i and 2i + 1 of the eight: auth0 gets 0 and 1, relay0 (i = 3) gets 6
    // and 7. Changing the number of relays means changing the port count too.
    r.or_port = (*ports)[2 * i];
    r.dir_port = (*ports)[2 * i + 1];
    r.authority = i < 3;
    EKV_CO_CHECK(privateDir(r.dir));
    relays_.push_back(std::move(r));
  }
  EKV_CO_CHECK(co_await makeKeys());

  std::string authorities;
  auto args = ClientArgs();
  // Turns the command-line pairs into torrc lines, so relays and clients are told of exactly the
  // same authorities. The value always follows its flag, so i + 1 stays in range.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--DirAuthority") authorities += "DirAuthority " + args[i + 1] + "\n";
  }
  for (auto& r : relays_) {
    std::string torrc = kCommonTorrc + authorities;
    torrc += "DataDirectory " + r.dir + "\n";
    torrc += "Nickname " + r.name + "\n";
    torrc += "Address 127.0.0.1\n";
    torrc += base::Sprintf("ORPort 127.0.0.1:%u\n", r.or_port);
    torrc += base::Sprintf("DirPort 127.0.0.1:%u\n", r.dir_port);
    // Relays need no SOCKS listener, and tor's default port would collide between them.
    torrc += "SocksPort 0\n";
    torrc += "ExitPolicy reject *:*\n";
    torrc += "ContactInfo " + r.name + "@test.invalid\n";
    torrc += "Log notice file " + r.dir + "/notice.log\n";
    if (r.authority) torrc += "AuthoritativeDirectory 1\nV3AuthoritativeDirectory 1\n";
    EKV_CO_CHECK(writeFile(r.dir + "/torrc", torrc));
    std::vector<std::string> a = {"--defaults-torrc", dir_ + "/empty", "-f", r.dir + "/torrc"};
    for (auto& o : tor::OwnerArgs()) a.push_back(o);
    auto p = launch(tor_, a, r.dir + "/tor.log");
    if (!p) co_return Fail(p.error());
    r.process = std::move(*p);
  }
  // The limit starts counting here, so key generation and the launches do not use it up.
  co_return co_await waitForConsensus(base::WithTimeout(options_.limit));
}

// Clients that start on a consensus without every relay build no onion
// paths until a later one reaches them, and a cache that still lacks the
// microdescriptors answers 404 and costs the client a long retry: so the
// network counts as up only once every relay serves both.
asio::awaitable<Status> Network::waitForConsensus(base::Context deadline) {
  // Holds the latest reason a relay was not ready, for the timeout message.
  std::string last = "no answer";
  // A coroutine lambda reaches its captures through the closure object, so ready must outlive each
  // call; the loop below awaits each one in place.
  auto ready = [&](const Relay& r) -> asio::awaitable<bool> {
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), r.dir_port);
    // One two-second limit covers both fetches, so a relay that hangs cannot use up the whole
    // wait.
    base::Context limit = deadline.WithTimeout(2s);
    auto text = co_await httpGet(at, "/tor/status-vote/current/consensus-microdesc", limit);
    if (!text) {
      last = r.name + ": " + text.error().Message();
      co_return false;
    }
    size_t listed = 0;
    std::string digests;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      // In the consensus an "r " line opens a relay's entry and an "m " line holds its
      // microdescriptor digest. The digests are joined with "-" to ask for them in one request: "m
      // A" and "m B" give "A-B".
      listed += line.starts_with("r ");
      if (line.starts_with("m ")) digests += (digests.empty() ? "" : "-") + line.substr(2);
    }
    if (listed != relays_.size()) {
      last = base::Sprintf("%s: consensus lists %zu relays", r.name.c_str(), listed);
      co_return false;
    }
    auto mds = co_await httpGet(at, "/tor/micro/d/" + digests, limit);
    size_t have = 0;
    // A failed fetch, such as a 404, leaves have at 0, so the relay counts as not ready.
    if (mds) {
      std::istringstream md(*mds);
      // Each microdescriptor begins with an "onion-key" line, so these lines count the
      // descriptors. An "ntor-onion-key" line does not match, as it starts differently.
      for (std::string line; std::getline(md, line);) have += line.starts_with("onion-key");
    }
    if (have != relays_.size()) {
      last = base::Sprintf("%s: serves %zu microdescriptors", r.name.c_str(), have);
      co_return false;
    }
    co_return true;
  };
  while (!deadline.Done()) {
    bool all = true;
    for (auto& r : relays_) {
      if (!r.process->Running()) {  // e.g. a port taken since it was picked
        auto log = readFile(r.dir + "/tor.log");
        co_return Fail(ErrRelayExited.With(r.name + ": " + (log ? *log : "")));
      }
      // After one relay is found not ready the rest are not queried in this round, but the loop
      // goes on so that an exited process is still noticed.
      if (all && !co_await ready(r)) all = false;
    }
    if (all) co_return base::Ok();
    co_await sleepFor(250ms);
  }
  co_return Fail(base::ErrTimeout.With("waiting for every relay to serve the consensus: " + last));
}

// Launches one tor, waits until it has bootstrapped and, for a service, until its hostname is
// known. Several of these interleave on the network's thread.
asio::awaitable<Result<Client*>> Network::startClient(ClientOptions options,
                                                      base::Context deadline) {
  auto c = std::make_unique<Client>();
  c->name = options.name;
  c->dir = dir_ + "/" + options.name;
  EKV_CO_CHECK(privateDir(c->dir));
  std::vector<std::string> args = {"--defaults-torrc", dir_ + "/empty", "-f", dir_ + "/empty"};
  for (auto& a : ClientArgs()) args.push_back(a);
  // With "auto" tor picks its own ports, so none has to be reserved. The control port is then
  // learned from the file tor writes, and the SOCKS port over the control connection.
  for (auto& a : std::vector<std::string>{
           "--DataDirectory", c->dir, "--ControlPort", "127.0.0.1:auto", "--ControlPortWriteToFile",
           c->dir + "/control", "--CookieAuthentication", "1", "--CookieAuthFile",
           c->dir + "/cookie", "--SocksPort", "127.0.0.1:auto", "--Log",
           "notice file " + c->dir + "/notice.log"}) {
    args.push_back(a);
  }
  if (options.service_target) {
    std::string service = c->dir + "/service";
    EKV_CO_CHECK(privateDir(service));
    std::ostringstream target;
    target << *options.service_target;
    for (auto& a : std::vector<std::string>{
             "--HiddenServiceDir", service, "--HiddenServiceVersion", "3", "--HiddenServicePort",
             base::Sprintf("%u %s", options.virtual_port, target.str().c_str())}) {
      args.push_back(a);
    }
  }
  for (auto& o : tor::OwnerArgs()) args.push_back(o);
  auto p = launch(tor_, args, c->dir + "/tor.log");
  if (!p) co_return Fail(p.error());
  c->process = std::move(*p);
  Client* client = c.get();
  // Handed over before the first co_await, so if a later step fails the process is still there for
  // stopAll to end. The raw pointer survives growth of the vector, since the Client itself sits
  // behind a unique_ptr.
  clients_.push_back(std::move(c));

  auto port = co_await tor::WaitForControlPort(client->dir + "/control", client->dir + "/cookie",
                                               deadline, client->process.get());
  if (!port) co_return Fail(Error::Wrap(client->name, port.error()));
  client->control = port->endpoint;
  client->cookie = port->cookie;
  auto ctl = co_await tor::ControlClient::Connect(client->control, deadline);
  if (!ctl) co_return Fail(ctl.error());
  EKV_CO_CHECK(co_await ctl->AuthenticateSafeCookie(client->cookie, deadline));
  auto socks = co_await ctl->SocksListeners(deadline);
  if (!socks) co_return Fail(socks.error());
  if (socks->empty()) co_return Fail(Error(client->name + " has no SOCKS listener"));
  client->socks = socks->front();

  const std::string key = "status/bootstrap-phase";
  for (;;) {
    auto info = co_await ctl->GetInfo(std::span(&key, 1), deadline);
    if (!info) co_return Fail(Error::Wrap(client->name + " bootstrap", info.error()));
    // tor reports bootstrap as PROGRESS=n, and 100 is the end. The last phase seen goes into the
    // timeout error.
    if ((*info)[key].find("PROGRESS=100") != std::string::npos) break;
    if (deadline.Done()) {
      co_return Fail(base::ErrTimeout.With(client->name + " bootstrap: " + (*info)[key]));
    }
    co_await sleepFor(200ms);
  }
  ctl->Close();
  if (options.service_target) {
    // The hostname file tells the service's name, not that others can reach it yet; ConnectOnion
    // retries for that reason.
    for (;;) {
      auto host = readFile(client->dir + "/service/hostname");
      if (host) {
        client->onion_host = trimmed(*host);
        break;
      }
      if (deadline.Done()) {
        co_return Fail(base::ErrTimeout.With(client->name + " onion hostname"));
      }
      co_await sleepFor(100ms);
    }
  }
  co_return client;
}

// Starts the clients side by side under one shared deadline and returns them in the order of the
// options. If one fails, the first error in that order is returned, and clients that did start
// keep running until Stop. Like Run, it must not be called on the network's thread.
Result<std::vector<Client*>> Network::StartClients(std::vector<ClientOptions> options) {
  base::Context deadline = base::WithTimeout(options_.limit);
  std::vector<std::optional<Result<Client*>>> results(options.size());
  std::promise<void> all;
  size_t left = options.size();
  // Without clients no handler would ever set the promise, and the wait would not end.
  if (left == 0) return std::vector<Client*>{};
  asio::post(io_, [&] {
    for (size_t i = 0; i < options.size(); ++i) {
      // Passed as a callable rather than called here, so co_spawn keeps the closure, and i with
      // it, alive while the coroutine runs. The locals taken by reference last because this
      // function waits for the final handler.
      asio::co_spawn(
          io_,
          [&, i]() -> asio::awaitable<void> {
            results[i].emplace(co_await startClient(options[i], deadline));
          },
          [&](std::exception_ptr) {
            // The handlers run on the network's single thread, so the plain counter needs no lock.
            // An exception leaves the slot empty, which is reported below as an aborted start.
            if (--left == 0) all.set_value();
          });
    }
  });
  all.get_future().wait();
  std::vector<Client*> out;
  for (auto& r : results) {
    if (!r) return Fail(Error("client start aborted"));
    if (!*r) return Fail(r->error());
    out.push_back(**r);
  }
  return out;
}

// Takes no lock, so it must not overlap a StartClients call, which adds to clients_ on the
// network's thread. After Stop the list is empty.
std::vector<pid_t> Network::Pids() const {
  std::vector<pid_t> out;
  for (const auto& r : relays_) {
    if (r.process) out.push_back(r.process->Pid());
  }
  for (const auto& c : clients_) {
    if (c->process) out.push_back(c->process->Pid());
  }
  return out;
}

asio::awaitable<void> waitAll(std::vector<tor::Process*> all) {
  for (auto* p : all) co_await p->Wait();
}

// Asks each process to end, gives them five seconds together, then kills. The raw pointers stay
// good until the resets at the end.
asio::awaitable<void> Network::stopAll() {
  std::vector<tor::Process*> all;
  for (auto& c : clients_) {
    if (c->process) all.push_back(c->process.get());
  }
  for (auto& r : relays_) {
    if (r.process) all.push_back(r.process.get());
  }
  for (auto* p : all) (void)p->Signal(SIGTERM);
  auto in_time = co_await base::WithDeadline(base::WithTimeout(5s), waitAll(all));
  if (!in_time && std::getenv("EKV_TORNET_KEEP") != nullptr) {
    for (auto* p : all) {
      if (p->Running()) std::fprintf(stderr, "tornet: tor %d ignored SIGTERM\n", p->Pid());
    }
  }
  for (auto* p : all) p->Kill();  // the stragglers, if any
  // Destroyed here, on the thread that watches them.
  for (auto& c : clients_) c->process.reset();
  for (auto& r : relays_) r.process.reset();
}

// The processes must be stopped while io_ still runs, as stopAll is itself a task on it; only then
// can the loop be stopped and the thread joined. Later calls, the destructor's included, return at
// once.
Status Network::Stop() {
  if (stopped_) return base::Ok();
  stopped_ = true;
  Run(stopAll());
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
  // Done last, when no tor still writes there. A directory given in the options is removed too,
  // unless keep_dir or EKV_TORNET_KEEP is set.
  if (!dir_.empty() && !options_.keep_dir && std::getenv("EKV_TORNET_KEEP") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (ec) return Fail(Error::FromCode(ec, "remove " + dir_));
  }
  return base::Ok();
}

// Retries on any SOCKS error, since a new onion service may not be reachable yet. The final error
// is a timeout carrying the last attempt's message.
asio::awaitable<Result<tcp::socket>> ConnectOnion(const Client& via, std::string host,
                                                  uint16_t port, base::Context deadline) {
  Error last = base::ErrTimeout();
  while (!deadline.Done()) {
    // Caps one attempt at 20 seconds, so a stuck circuit leaves time for another try.
    base::Context attempt = deadline.WithTimeout(20s);
    auto s = co_await tor::SocksConnect(via.socks, host, port, attempt);
    if (s) co_return std::move(*s);
    last = s.error();
    co_await sleepFor(250ms);
  }
  co_return Fail(base::ErrTimeout.With(last.Message()));
}

}  // namespace ekv::tornet
