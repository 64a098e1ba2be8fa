// `selfpatch make`: from version folders to a patch file.
//
// The old folders are the known versions, oldest first; the new folder is
// the version the patch brings. Per file of every group (the manifest's
// groups, or one group of the folder the user picks):
//   - in the new folder and different in some old version: a patched file
//     whose sources are the distinct old contents that differ from the new
//     one, chained in version order (a content that comes back later is
//     taken where it last occurs); every delta is rebuilt with the
//     applier's own rebuild and compared before its entry is written;
//   - only in the new folder: a new file;
//   - in some old version and not in the new folder: a removed file;
//   - the same everywhere: nothing.
// Entries follow in name order within their group, then the group's
// registry entries. The output is the stub's bytes (if any) followed by the
// container; the same inputs always give the same bytes, whatever the jobs
// and the memory budget.
//
// The patch is streamed: files are encoded a few at a time on the worker
// threads, in payload order, and each entry goes into the payload (and its
// deflate parts to the same threads) once it and the entries before it are
// done. A new file is read from the disk again when its entry is written.
// Memory follows the files in flight, not the size of the tree.
//
// The stages, a folder each: maker/walk reads the version folders and the
// manifest and lists the files; maker/sources finds what each new file is
// made from; maker/match and maker/encode make the deltas and the payload's
// regions; maker/write puts the payload and the container into the file.
#ifndef SELFPATCH_MAKER_MAKE_PATCH_H
#define SELFPATCH_MAKER_MAKE_PATCH_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "maker/walk/tree.h"

namespace maker {

struct MakeOptions {
  std::vector<std::string> old_dirs;  // oldest first, at most 20
  std::string new_dir;
  std::string out;
  std::string stub;         // empty: the container alone
  // Ship the stub with its manifest asking for administrator rights
  // (maker/write/stub_manifest.h); needs a stub.
  bool elevate = false;
  std::string backup;       // empty: the manifest's, else "BACKUP"
  std::string notice_file;  // UTF-8 texts; empty: none
  std::string description_file;
  std::string manifest_file;
  bool stored = false;  // payload region stored, not deflated
  // The original container format alone: the payload deflated (or stored)
  // and nothing newer, byte for byte what makers before LZMA wrote. Without
  // it the payload is also LZMA-compressed (maker/encode/lzma_region.h) and the
  // smaller of the two regions is kept.
  bool classic = false;
  int level = 9;        // zlib level 0..9; 9: DeflateSplitBlocks
  bool zopfli = false;  // zopfli instead of zlib
  // Level 9: rounds of the shortest-path parse of the payload, each priced
  // by the one before; 0 keeps the lazy parse. Two rounds are within about
  // 1% of eight in size for about a fifth less time.
  int parse_rounds = 2;
  int jobs = 0;         // encoding threads; 0: one per processor
  // The memory the files in flight may take together, in bytes (their
  // contents and working sets, as estimated); fewer files are encoded at
  // once when large ones meet. A file that needs more alone still goes,
  // by itself. 0: 96 MiB per thread.
  uint64_t memory = 0;
  // From this size of a file or of any of its sources on, the file is made
  // by the bounded encoder, read where needed rather than whole. 0: 256 MiB
  // (DeltaOptions::stream_file); files of 2 GiB and more always are.
  uint64_t stream_file = 0;
  // Globs of files and folders left out of every version (ScanOptions).
  std::vector<std::string> exclude;
  // Links and empty folders cannot travel in a patch: without these they
  // are errors, with them they are left out with a warning.
  bool skip_symlinks = false;
  bool skip_empty_folders = false;
  // Called from the calling thread, a few times a second, with a short
  // line on how far the patch has come over the bytes of the whole tree
  // ("37% of 1,103 MiB, 7,402 of 20,000 files, 0:12 left") or what it is
  // doing; may be empty.
  std::function<void(const std::string&)> progress;
  // Warnings that do not stop the patch (a file missing from some old
  // version, ...); may be empty.
  std::function<void(const std::string&)> warn;
};

struct MakeReport {
  size_t patched = 0, added = 0, removed = 0, registry = 0, unchanged = 0;
  size_t sources = 0;
  // Patched files made from a file at another path of the newest old
  // version: moved (that path is gone from the new version) or copied.
  size_t moved = 0, copied = 0;
  // Sources that join several old files.
  size_t spanned = 0;
  uint64_t payload_size = 0;    // inflated
  // The payload's regions as each coder made it (0: not tried), and which
  // one the container holds.
  uint64_t deflate_region = 0, lzma_region = 0;
  bool lzma = false;
  uint32_t lzma_dictionary = 0;
  uint64_t container_size = 0;  // header, region, trailer
  uint64_t file_size = 0;       // stub and container
};

// Builds the patch and writes it to options.out (through a temporary file
// beside it, renamed into place). MakeError for anything wrong with the
// inputs, with a message fit for the user; std::logic_error when a delta
// does not rebuild its file (a bug in the encoder).
MakeReport MakePatch(const MakeOptions& options);

}  // namespace maker

#endif
