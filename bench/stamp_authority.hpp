// One real stamp from the tests' throwaway time-stamping authority, for the
// benchmarks that verify stamps. Needs EKV_PYTHON and EKV_AUTHORITY defined.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "launchstamp/launchstamp.hpp"

namespace ekv::bench {

// The profile's fields are views: they point into this record, which must outlive them.
struct AuthorityStamp {
  std::string policy, prefix, issuer;
  base::Bytes message, nonce;
  launchstamp::Stamp stamp;
  launchstamp::Profile Profile() const {
    return launchstamp::Profile{"http://127.0.0.1/", policy, prefix, issuer};
  }
};

// Runs the authority's command twice in a fresh folder: setup first, then reply with the query on
// its input. What the folder then holds, profile.txt and reply.der, becomes the stamp.
inline base::Result<AuthorityStamp> StampFromAuthority() {
  namespace fs = std::filesystem;
  // mkdtemp replaces the X's in place, so from there on tmpl is the real folder name.
  std::string tmpl = (fs::temp_directory_path() / "stamp-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail("no temporary folder");
  const fs::path dir = tmpl;
  // Deletes the folder on each return below, failures included. It is declared before the streams,
  // so they are closed by the time it runs.
  struct Remove {
    fs::path p;
    ~Remove() { fs::remove_all(p); }
  } remove{dir};
  const std::string py = std::string(EKV_PYTHON) + " " + EKV_AUTHORITY;
  AuthorityStamp out;
  out.message = base::Bytes(32, 0x5a);
  out.nonce = base::Bytes(16, 0x07);
  {
    // The unnamed stream closes at the end of this statement, so the query is fully written before
    // the shell reads it.
    std::ofstream(dir / "query.der", std::ios::binary)
        << base::AsText(launchstamp::internal::Query(out.message, out.nonce));
  }
  if (std::system((py + " setup " + tmpl).c_str()) != 0 ||
      std::system(
          (py + " reply " + tmpl + " good < " + tmpl + "/query.der > " + tmpl + "/reply.der")
              .c_str()) != 0) {
    return base::Fail("the test authority did not answer");
  }
  std::ifstream profile(dir / "profile.txt");
  // Splits at the first space, so a value may hold spaces itself. Unknown keys are skipped.
  for (std::string line; std::getline(profile, line);) {
    const size_t sp = line.find(' ');
    const std::string key = line.substr(0, sp), value = line.substr(sp + 1);
    if (key == "policy") out.policy = value;
    if (key == "prefix") out.prefix = value;
    if (key == "issuer_sha256") out.issuer = value;
  }
  std::ifstream in(dir / "reply.der", std::ios::binary);
  const std::string reply(std::istreambuf_iterator<char>(in), {});
  auto stamp =
      launchstamp::internal::Compact(out.Profile(), base::AsBytes(reply), out.nonce, out.message);
  if (!stamp) return base::Fail(stamp.error());
  out.stamp = std::move(*stamp);
  return out;
}

}  // namespace ekv::bench
