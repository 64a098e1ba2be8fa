/*
 * Turns one file's encoding result into payload bytes and counts it in the report. A failed result
 * is rethrown, an unchanged file writes nothing, a new file writes its head and then its data
 * streamed from the disk, and any other file writes its patched entry.
 */
#include "maker/write/file_entry.h"

#include <stdexcept>

#include "maker/walk/payload_name.h"
#include "maker/write/format/payload_builder.h"

namespace maker {

void WriteFileEntry(const FileJob& job, FileResult* result, const Tree& now,
                    PayloadOut* out, std::set<std::string>* moved_from,
                    MakeReport* rep, const std::function<void(size_t)>& piece) {
  FileResult& r = *result;
  // Both failures are raised before anything is added to out.
  if (!r.bug.empty()) throw std::logic_error(r.bug);
  if (!r.error.empty()) throw MakeError(r.error);
  const std::string name = PayloadName(job.rel());
  if (r.outcome == Outcome::kUnchanged) {
    rep->unchanged++;
  } else if (r.outcome == Outcome::kNew) {
    out->Add(writer::EncodeNewFileHead(name, job.now->size, r.added.stamp));
    // The head has already declared job.now->size bytes. Each piece read is appended and reported
    // through piece(n).
    ReadTreeFilePieces(*job.now, [&](const uint8_t* p, size_t n) {
      out->Add(p, n);
      piece(n);
    });
    rep->added++;
  } else {
    r.patched.name = name;
    rep->sources += r.patched.sources.size();
    for (const writer::PatchedSource& src : r.patched.sources)
      rep->spanned += src.span.empty() ? 0 : 1;
    // Because of the short-circuit, the path goes into moved_from only when now lacks it. So the
    // first such use counts as moved, and every later use, or any use of a path that now still
    // has, counts as copied.
    if (!r.from.empty())
      (now.Find(r.from) || !moved_from->insert(r.from).second
           ? rep->copied
           : rep->moved)++;
    out->Add(writer::EncodePatchedEntry(r.patched));
    rep->patched++;
  }
}

}  // namespace maker
