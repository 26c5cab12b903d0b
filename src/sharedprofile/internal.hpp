/*
 * Declares the decoders and checks that Parse, Build and BuildRouted are put together from, and
 * the wrapper document whose "network" member holds the profile.
 */
#pragma once

#include <string_view>

#include "sharedprofile/sharedprofile.hpp"

namespace ekv::sharedprofile {

struct Document {
  Network network;
  template <class V>
  void Fields(V& v) {
    v("network", network);
  }
};

// A strict decode refuses unknown members; out is reset first in either case.
base::Status decode(base::ByteView data, Network& out, bool strict);
base::Status decode(base::ByteView data, Document& out, bool strict);
base::Status validateHeader(const Network& n);
base::Status validateInternet(const Network& n);
base::Status validateOnion(const Network& n);
bool publicIP(std::string_view text);
bool privateIPv4(std::string_view text);

}  // namespace ekv::sharedprofile
