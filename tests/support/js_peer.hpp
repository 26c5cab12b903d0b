// A js-libp2p peer as a child process that takes one command per stdin line
// and answers one line at a time on stdout.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace ekv::support {

struct JsPeerOptions {
  std::string dir;                  // holds the script and its node_modules
  std::string script = "peer.mjs";  // run after ./polyfill.mjs
  std::vector<std::string> args;
  std::vector<std::string> prefix;  // runs node through it (a namespace's exec)
  std::chrono::seconds wait{60};    // for a line, unless a call says otherwise
};

class JsPeer {
 public:
  explicit JsPeer(JsPeerOptions options);
  ~JsPeer();
  JsPeer(const JsPeer&) = delete;
  JsPeer& operator=(const JsPeer&) = delete;

  void Send(const std::string& line);
  // The next output line, or "" on timeout or end; either prints the peer's
  // stderr, so a stalled or dead peer shows why.
  std::string Line(std::chrono::seconds timeout);
  std::string Line() { return Line(options_.wait); }
  // The next line's words, or none on timeout or end.
  std::vector<std::string> Words(std::chrono::seconds timeout);
  std::vector<std::string> Words() { return Words(options_.wait); }
  std::string Ask(const std::string& line);
  // What the peer wrote to stderr so far.
  std::string Stderr() const;

 private:
  void explainFailedWait(const char* what, bool ended, std::chrono::seconds timeout);

  JsPeerOptions options_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string err_path_;
  std::string buf_;
};

}  // namespace ekv::support
