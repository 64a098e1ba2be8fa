/*
 * Scans each old folder and then the new folder once, moves each scan's file records into the
 * Versions trees, and then runs the checks that must pass before anything is written. ReadVersions
 * sets the order: the trees are filled first so that CheckOutput can compare the output against
 * every scanned file, CheckScans then refuses or warns about what a patch cannot carry, and only
 * then are the scans dropped. CheckScans matches scan indexes to folder names, so the scans must
 * be the old folders in the order given, with the new folder last. Warnings go through o.warn and
 * only when it is set.
 */
#include "maker/walk/versions.h"

#include <string>

#include "platform/tool_os.h"

namespace maker {

namespace {

// ---------------------------------------------------------------------------
// Inputs that the output must never replace.

std::string AbsolutePath(const std::string& p) {
  // An empty result is taken to mean the path cannot be made absolute because its folder is
  // missing, and the error names that folder.
  std::string r = tool_os::AbsolutePath(p);
  if (r.empty()) {
    // Where the separator is '/', only '/' splits; otherwise either slash does. For example,
    // "out.exe" gives ".", "/x" gives "/", and "a/b/c" gives "a/b".
    size_t cut = p.find_last_of(tool_os::kSeparator == '/' ? "/" : "/\\");
    std::string dir = cut == std::string::npos ? "."
                      : cut == 0               ? p.substr(0, 1)
                                               : p.substr(0, cut);
    throw MakeError("cannot write " + p + ": its folder " + dir +
                    " does not exist");
  }
  return r;
}

void CheckOutput(const MakeOptions& o, const std::vector<const Tree*>& trees) {
  std::string out = AbsolutePath(o.out);
  // The new folder joins the old ones so that one loop refuses an output placed inside any input
  // folder.
  std::vector<std::string> dirs = o.old_dirs;
  dirs.push_back(o.new_dir);
  for (const std::string& d : dirs)
    if (tool_os::Inside(out, AbsolutePath(d), true))
      throw MakeError("the output " + o.out + " lies inside the input folder " +
                      d + "; write it elsewhere");
  tool_os::Facts so, sf;
  std::string why;
  // When the output's facts cannot be read, or it does not exist yet, no input can be overwritten,
  // so the remaining checks are skipped.
  if (!tool_os::GetFacts(o.out, true, &so, &why) ||
      so.kind == tool_os::Kind::kMissing)
    return;
  if (so.kind == tool_os::Kind::kFolder) throw MakeError(o.out + " is a folder");
  // These single input files are compared with SameFile on their facts rather than by path text.
  // Names left empty are skipped.
  for (const std::string& f : {o.stub, o.notice_file, o.description_file,
                               o.manifest_file})
    if (!f.empty() && tool_os::GetFacts(f, true, &sf, &why) &&
        tool_os::SameFile(sf, so))
      throw MakeError("the output " + o.out + " is the input " + f +
                      "; write it elsewhere");
  // Every file of every tree is compared, both old and new, so the output cannot replace any file
  // that is being read.
  for (const Tree* t : trees)
    for (const TreeFile& e : *t)
      if (tool_os::SameFile(e.facts(), so))
        throw MakeError("the output " + o.out + " is the input " +
                        e.path() + "; write it elsewhere");
}

// What the scans found that a patch cannot carry: links (already refused
// by the scan unless skipped) and folders of the new version that hold no
// file, which the applier could not create. A folder that every old version
// has too needs no carrying.
void CheckScans(const MakeOptions& o, const std::vector<Scan>& scans) {
  // Index v names an old folder, and the last scan names the new folder.
  std::vector<std::string> links;
  for (size_t v = 0; v < scans.size(); v++)
    for (const std::string& l : scans[v].skipped_links)
      links.push_back((v + 1 < scans.size() ? o.old_dirs[v] : o.new_dir) +
                      "/" + l);
  if (!links.empty() && o.warn) {
    std::string list;
    // At most five links are listed. For example, seven links give "left out 7 symbolic links ...:
    // a, b, c, d, e, ...".
    for (size_t i = 0; i < links.size() && i < 5; i++)
      list += (i ? ", " : "") + links[i];
    if (links.size() > 5) list += ", ...";
    o.warn("left out " + std::to_string(links.size()) + " symbolic link" +
           (links.size() == 1 ? "" : "s") +
           " (the patch format carries regular files only): " + list);
  }
  std::vector<std::string> empty;
  // Only the new version's empty folders are considered. One is kept when at least one old scan's
  // folders set lacks it.
  for (const std::string& f : scans.back().empty) {
    bool everywhere = true;
    for (size_t v = 0; v + 1 < scans.size(); v++)
      everywhere = everywhere && scans[v].folders.count(f);
    if (!everywhere) empty.push_back(f);
  }
  if (empty.empty()) return;
  // Only the first folder is named. For example, three folders give "<first> (and 2 more)".
  std::string more = empty.size() > 1 ? " (and " +
                                            std::to_string(empty.size() - 1) +
                                            " more)"
                                      : "";
  // Without --skip-empty-folders this is an error; with it, only a warning.
  if (!o.skip_empty_folders)
    throw MakeError(o.new_dir + "/" + empty[0] + more +
                    ": an empty folder; the patch format carries files only, "
                    "so the applier cannot create it. Put a file in it, leave "
                    "it out with --exclude, or every such folder with "
                    "--skip-empty-folders");
  if (o.warn)
    o.warn("left out the empty folder " + o.new_dir + "/" + empty[0] + more +
           " (the patch format carries files only)");
}

// Returns false when either path's facts cannot be read.
bool SameFolder(const std::string& a, const std::string& b) {
  tool_os::Facts fa, fb;
  std::string why;
  return tool_os::GetFacts(a, true, &fa, &why) &&
         tool_os::GetFacts(b, true, &fb, &why) && tool_os::SameFile(fa, fb);
}

}  // namespace

// The pointers point into olds and now, so they stay valid only while olds is not resized and the
// Versions is not moved.
std::vector<const Tree*> Versions::all() const {
  std::vector<const Tree*> trees;
  for (const Tree& t : olds) trees.push_back(&t);
  trees.push_back(&now);
  return trees;
}

void ReadVersions(const MakeOptions& o, Versions* v) {
  ScanOptions so;
  so.exclude = o.exclude;
  so.skip_symlinks = o.skip_symlinks;
  std::vector<Scan> scans;
  for (const std::string& d : o.old_dirs) scans.push_back(ScanTree(d, so));
  scans.push_back(ScanTree(o.new_dir, so));
  // Only the files are moved out. The scans keep skipped_links, empty and folders, which
  // CheckScans still reads.
  for (size_t k = 0; k + 1 < scans.size(); k++)
    v->olds.push_back(std::move(scans[k].files));
  v->now = std::move(scans.back().files);
  // Runs after the trees are filled, because it compares the output against v->all().
  CheckOutput(o, v->all());
  CheckScans(o, scans);
  scans.clear();  // their files are in the trees; the rest was for the checks
  // Releases the scans' capacity as well as their contents.
  scans.shrink_to_fit();
  // This is only a warning: an old folder that is also the new folder is allowed.
  for (const std::string& d : o.old_dirs)
    if (SameFolder(d, o.new_dir) && o.warn)
      o.warn("--old " + d + " is the folder given as --new; nothing in it "
             "changes");
}

}  // namespace maker
