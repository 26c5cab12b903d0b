/*
 * Pairs a plan with one signed contact per operator, and declares how that pair is read, checked
 * and built.
 */
#pragma once

#include <string_view>
#include <vector>

#include "community/community.hpp"
#include "sharedprofile/sharedprofile.hpp"

namespace ekv::community {

struct manifest {
  Plan plan;
  std::vector<Contact> Contacts;  // one per operator, in the same order

  template <class V>
  void Fields(V& v) {
    // Visited directly, not under a key, so the plan's members sit beside "contacts" in one
    // object.
    plan.Fields(v);
    v("contacts", Contacts);
  }
  base::Result<std::vector<sharedprofile::Seed>> verify() const;
};

base::Result<manifest> decode(base::ByteView document);
base::Result<std::string> encode(const sharedprofile::Network& n);
base::Result<Plan> planForOperator(const std::vector<Identity>& identities, int64_t genesis_time,
                                   std::string_view operator_address);
base::Bytes identityMessage(base::ByteView key);

}  // namespace ekv::community
