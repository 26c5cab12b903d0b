// Importing the test starter's seat into a public-test desktop: checked,
// sealed for this user account and saved once, before any node starts.
#pragma once

#include <functional>
#include <string>

#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "platform/base/async.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace ekv::app {

inline const base::Sentinel ErrActivateStarter{
    "activate the Mac starter before unlocking a participant wallet"};
inline const base::Sentinel ErrReadStarter{"cannot read the selected starter file"};
inline const base::Sentinel ErrSaveStarter{
    "cannot save the Mac starter. Reopen the app and check the role"};

// Seals a seat for the current user account.
using SeatSealer = std::function<base::Result<base::Bytes>(base::ByteView seat)>;

base::Task<base::Result<State>> ImportTestStarter(Service& s, base::Context ctx, std::string path,
                                                  SeatSealer seal = {});
// The work of the import; call with op held exclusively.
base::Status saveTestStarter(Service& s, const std::string& path, const SeatSealer& seal = {});

}  // namespace ekv::app
