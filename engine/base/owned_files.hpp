#pragma once
// Writing generated files into a folder that is someone else's too (a user's project): a file is
// only ever replaced while it still holds what this writer last wrote there, so a hand-written
// file in the way is never lost, and nothing below the folder is written through a link.
//
//   std::vector<OwnedFile> files = {{"CLAUDE.md", text}, {".mcp.json", json, 0600}};
//   auto r = write_owned_files("/home/u/project", files);   // blocking
//   if (!r) report(r.error().path, r.error().reason());
//
// Before anything is written every target is checked: one that is missing, or a regular file
// whose content has the hash this writer recorded for it, may be written; anything else there
// (another file, a link, a folder) fails the call and nothing is written. A file the record does
// not name, or whose size differs from the recorded one, is refused without being read. The
// record is a JSON file (kOwnedFilesRecord) in `record_folder`, mapping each file's path below
// that folder to the SHA-256 of what was last written there ("files") and to its size in bytes
// ("sizes"; a record without one leaves the size unknown, and the file is hashed whatever its
// size); a record that is not one of these also fails the call.
// Each folder below `folder` is opened without following links (missing ones are made), so a
// linked folder fails the call too; `folder` itself may be a link. Files are written whole (a new
// file renamed over the old one, or linked in where none was); a write that fails part way leaves
// the files written before it, and the record names them. Calls on one folder take turns.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace nuvro {

inline constexpr std::string_view kOwnedFilesRecord = ".nuvro-agents-files.json";

struct OwnedFile {
  std::string path;  // below the folder: plain names joined with "/"
  std::string text;
  unsigned mode = 0666;  // of a new file, before the umask
};

struct OwnedFilesError {
  enum class Kind { NotOwned, Linked, System };
  Kind kind = Kind::System;
  std::filesystem::path path;  // the folder joined with what failed
  std::error_code code;        // System

  // "exists and was not written by nuvro-agents", "is a symbolic link", or the system's text.
  std::string reason() const;
};

// `record_folder`: where the record is, relative to `folder` ("" for `folder` itself); every
// file's path lies below it. A path part that is not a plain name fails with invalid_argument.
std::expected<void, OwnedFilesError> write_owned_files(const std::filesystem::path& folder,
                                                       const std::vector<OwnedFile>& files,
                                                       std::string_view record_folder = {});

}  // namespace nuvro
