// Test seam: lets a test fail or interfere with a named step of a file
// operation. Never set outside tests.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace ekv::localfs::fault {

// Called at each step with the step's name and the file it works on. A
// non-zero return is taken as that step's errno; zero lets the step run.
// Steps: "read:checked", "read:opened", "atomic:created", "atomic:chmod",
// "atomic:write", "atomic:sync", "atomic:close", "atomic:rename",
// "new:write", "new:sync", "new:close", and "dir:sync" (observed only: its
// return value is ignored).
using Hook = std::function<int(std::string_view step, const std::filesystem::path& file)>;

// Installs hook (an empty one removes it). Not synchronised with running
// operations.
void SetHook(Hook hook);

// Scoped installation for a test body.
class ScopedHook {
 public:
  explicit ScopedHook(Hook hook) { SetHook(std::move(hook)); }
  ~ScopedHook() { SetHook(nullptr); }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;
};

}  // namespace ekv::localfs::fault
