/*
 * Loads the manifest, or the default one-group manifest when no file is named, and settles the
 * fallback backup folder name. --backup takes precedence over the manifest's top-level backup,
 * which takes precedence over "BACKUP". Each group's own backup name, or that fallback, must pass
 * PayloadNameStaysInside and get an empty result from WindowsNameFault. Each file rule's
 * source_holes must list one hole per old version.
 */
#include "maker/walk/load_manifest.h"

#include "maker/cp950.h"
#include "maker/walk/payload_name.h"
#include "maker/walk/tree.h"
#include "payload/entry_pass.h"

namespace maker {

namespace {

const char kDefaultBackup[] = "BACKUP";

}  // namespace

Manifest LoadManifest(const MakeOptions& o, std::string* backup_default_out) {
  Manifest man = o.manifest_file.empty()
                     ? DefaultManifest()
                     : ParseManifest(ReadFileText(o.manifest_file), o.manifest_file);
  std::string backup_default = kDefaultBackup;
  if (man.backup_given) backup_default = man.backup;
  if (!o.backup.empty()) {
    try {
      backup_default = Utf8ToCp950(o.backup);
    } catch (const TextError& e) {
      throw MakeError(std::string("--backup: ") + e.what());
    }
    // This is the same 255-byte cap that Reader::Text applies to the manifest's own strings.
    if (backup_default.size() > 255)
      throw MakeError("--backup: longer than 255 bytes in code page 950");
  }
  for (const GroupSpec& g : man.groups) {
    const std::string& b = g.backup_given ? g.backup : backup_default;
    if (!PayloadNameStaysInside(b.c_str(), (int32_t)b.size()))
      throw MakeError("the backup folder name \"" + b +
                      "\" must be a plain relative folder name");
    std::string fault = WindowsNameFault(b);
    // When the name came from --backup, the message quotes it as the user typed it, in UTF-8,
    // rather than in its converted form.
    if (!fault.empty())
      throw MakeError("the backup folder name \"" +
                      (g.backup_given || o.backup.empty() ? b : o.backup) +
                      "\" " + fault);
    // For example, with three old folders a source_holes list of two holes is an error.
    for (const auto& f : g.files)
      if (f.second.has_source_holes &&
          f.second.source_holes.size() != o.old_dirs.size())
        throw MakeError("the manifest's source_holes for " + f.first + " list " +
                        std::to_string(f.second.source_holes.size()) +
                        " holes for " + std::to_string(o.old_dirs.size()) +
                        " old versions");
  }
  *backup_default_out = backup_default;
  return man;
}

}  // namespace maker
