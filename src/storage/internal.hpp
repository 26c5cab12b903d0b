// The vault's side files and recovery steps, shared by its translation units
// and its tests.
#pragma once

#include <string>
#include <string_view>

#include "storage/vault.hpp"

namespace ekv::storage {

std::string LeaseSetFile(const std::string& vault_path, int64_t slot, int copy);
inline std::string PlanFile(const std::string& vault_path) { return vault_path + ".resize"; }
// Where Create builds the vault before it appears under its own name.
inline std::string BuildingFile(const std::string& vault_path) { return vault_path + ".creating"; }

// Slot that holds a stored shard, or -1.
int64_t SlotOf(const Deroz& vault, std::string_view hash);

// Finishes or rolls back an interrupted resize on an open, locked vault file.
Status RecoverResize(RandomFile& file, FileSystem& fs, const std::string& path);
// Moves shards beyond the new end, cuts the file and writes the new header.
Status Shrink(const ResizePlan& plan, RandomFile& file, FileSystem& fs, const std::string& path);
bool AllocatedFile(const FileInfo& info, int64_t capacity);

}  // namespace ekv::storage
