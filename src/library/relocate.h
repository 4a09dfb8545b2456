// Moving the whole model library to another folder: every installed model's file is moved (renamed, or
// copied and removed across volumes), its row updated, and finally "library_dir.txt" names the new
// folder. The job blocks on file work for as long as the copies take, so it runs on the blocking pool;
// POST /api/library/relocate waits for it. No state between runs; two runs are not serialised.
#pragma once

#include <cstdint>
#include <string>

namespace varno {

class Database;

// Moves every installed model whose file exists into `new_dir` (created with its parents) and makes it
// the models folder. Returns how many models were moved. Never replaces a file: when a destination is
// already taken (by a user's file, or by another model with the same file name) it refuses before
// anything is moved. Throws varno::Error with the failure's text; what was moved before stays moved.
std::uint64_t relocate_library(Database& db, const std::string& new_dir);

}  // namespace varno
