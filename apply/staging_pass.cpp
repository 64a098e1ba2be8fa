// Staging pass: works out the new version of every file entry and writes it
// into the group's staging folder, without touching any target file.
//
// A patched file carries a chain of sources, oldest first: the delta of
// source k turns the old version of source k into that of source k + 1, and
// the last delta yields the new file. The first source whose old file is
// present (in the target folder, or after a mismatch there in the backup
// folder) and verifies starts the chain; every later step runs on the
// output of the step before, through two alternating scratch files in the
// staging folder. Only the last output is verified, by size and checksum.
//
// A source's old file is verified in the same reads that feed its rebuild
// (delta/rebuild.h): its size before anything is made, its checksum as the
// rebuild reads it, the rest read after the rebuild. A source that does not
// verify counts as absent, whatever its rebuild gave: its output is deleted
// and the search goes on, as if it had been refused before being read. So
// nothing made from a wrong file is ever staged, and a file that changes
// while it is read fails its checksum (or the new file's).
//
// Each rebuild reads its five delta streams straight out of the payload
// stream, through the session's stream buffer. Files are read and written
// in pieces of kIoPieceSize. Every file the pass opens is closed before it
// returns; what a failed step created stays in the staging folder for the
// cleanup pass (a scratch file stays, and its folder with it).
#include <string.h>

#include "apply/passes.h"
#include "container/payload_stream.h"
#include "delta/crc32.h"
#include "delta/rebuild.h"
#include "fsutil/fsutil.h"
#include "messages/log.h"

namespace {

// The rebuild's pump, before each of its commands and within long ones.
void PumpWhenDue(void* session) { SessionPumpWhenDue((Session*)session); }

// Moves count payload bytes from the cursor into f. A write that stores
// fewer bytes than asked fails too: the caller would otherwise take a cut
// file for a whole one.
bool PayloadToFile(Session* s, int32_t count, PlatformFile f) {
  uint8_t* buf = s->io_out;
  while (count > 0) {
    SessionPumpWhenDue(s);
    int32_t n = count < kIoPieceSize ? count : kIoPieceSize;
    if (!PayloadRead(s, buf, n)) return false;
    int32_t done = 0;
    if (!s->os->write(f, buf, n, &done) || done != n) return false;
    count -= n;
  }
  return true;
}

// A fresh scratch file in the staging folder. The names alternate over the
// program's life, so a step's output never takes the name of its input.
PlatformFile ScratchFile(Session* s, const Str* staging, Str* path) {
  StrCopy(path, staging);
  StrCatZ(path, s->scratch_selector ? "\\BINTMP1.TMP" : "\\BINTMP2.TMP");
  if (path->overflow) return 0;
  const Platform* os = s->os;
  FsForceDelete(os, path->s);
  CreateStagingParents(s, path->s);
  PlatformFile f = FsCreateNewFile(os, path->s);
  s->scratch_selector = !s->scratch_selector;
  return f;
}

// Size first, the checksum only when the size matches.
bool FileMatches(Session* s, PlatformFile f, uint64_t size, uint32_t checksum,
                 uint64_t hole_offset, uint64_t hole_length) {
  if (PlatformFileSize64(s->os, f) != size) return false;
  return CrcFileWithHoleIn(s->os, f, hole_offset, hole_length, s->io_in,
                           kIoPieceSize) == checksum;
}

// The five delta streams of one source, read out of the payload stream
// into io_streams. When they fit together, one read brings them all (none
// at all when the payload's window holds them, as it usually does: they
// follow the entry's header). Otherwise each stream has a part of the
// buffer, a small stream all it needs and the large ones equal shares, and
// refills it as the rebuild takes its bytes. A read that fails, or finds
// the payload ended inside a stream, fails every later read of the source.
struct PayloadStreams {
  Session* s;
  uint32_t next[kStreamCount];  // payload position of the next byte to read
  uint32_t left[kStreamCount];  // bytes of the stream not read yet
  int32_t base[kStreamCount];   // its part of io_streams
  int32_t cap[kStreamCount];
  int32_t at[kStreamCount];     // io_streams[base + at, base + len) waiting
  int32_t len[kStreamCount];
  bool failed;
};

// n bytes at pos into dst; short reads are asked again.
bool ReadPayloadAt(Session* s, uint32_t pos, uint8_t* dst, int32_t n) {
  while (n > 0) {
    int32_t got = 0;
    if (!PayloadReadAt(s, pos, dst, n, &got) || got <= 0) return false;
    pos += (uint32_t)got;
    dst += got;
    n -= got;
  }
  return true;
}

bool FillStream(PayloadStreams* p, int i) {
  int32_t want = p->left[i] < (uint32_t)p->cap[i] ? (int32_t)p->left[i]
                                                   : p->cap[i];
  if (!ReadPayloadAt(p->s, p->next[i], p->s->io_streams + p->base[i], want)) {
    p->failed = true;
    return false;
  }
  p->next[i] += (uint32_t)want;
  p->left[i] -= (uint32_t)want;
  p->at[i] = 0;
  p->len[i] = want;
  return true;
}

bool ReadStream(void* ctx, int which, uint8_t* buf, int32_t n, int32_t* got) {
  PayloadStreams* p = (PayloadStreams*)ctx;
  *got = 0;
  if (p->failed) return false;
  while (n > 0) {
    if (p->at[which] == p->len[which]) {
      if (p->left[which] == 0) break;
      if (!FillStream(p, which)) return false;
    }
    int32_t k = p->len[which] - p->at[which];
    if (k > n) k = n;
    memcpy(buf, p->s->io_streams + p->base[which] + p->at[which], (size_t)k);
    p->at[which] += k;
    buf += k;
    n -= k;
    *got += k;
  }
  return true;
}

MsgCode OpenStreams(Session* s, const SourceSlot* src, PayloadStreams* p) {
  memset(p, 0, sizeof *p);
  p->s = s;
  uint64_t total = 0;
  uint32_t pos = src->data_pos;
  int32_t large = 0;
  for (int i = 0; i < kStreamCount; i++) {
    uint32_t n = src->record.stream_len[i];
    if (n > 0x7FFFFFFFu) return kMsgTempFull;
    p->next[i] = pos;
    p->left[i] = n;
    pos += n;
    total += n;
    if (n > (uint32_t)(kIoPieceSize / kStreamCount)) large++;
  }
  if (total <= (uint64_t)kIoPieceSize) {
    int32_t at = 0;
    for (int i = 0; i < kStreamCount; i++) {
      p->base[i] = at;
      p->cap[i] = (int32_t)p->left[i];
      at += p->cap[i];
    }
    if (total > 0 &&
        !ReadPayloadAt(s, src->data_pos, s->io_streams, (int32_t)total))
      return kMsgTempFull;
    for (int i = 0; i < kStreamCount; i++) {
      p->len[i] = p->cap[i];
      p->next[i] += p->left[i];
      p->left[i] = 0;
    }
    return kOk;
  }
  int32_t room = kIoPieceSize;
  for (int i = 0; i < kStreamCount; i++)
    if (p->left[i] <= (uint32_t)(kIoPieceSize / kStreamCount))
      room -= (int32_t)p->left[i];
  int32_t at = 0;
  for (int i = 0; i < kStreamCount; i++) {
    bool small = p->left[i] <= (uint32_t)(kIoPieceSize / kStreamCount);
    p->base[i] = at;
    p->cap[i] = small ? (int32_t)p->left[i] : room / large;
    at += p->cap[i];
  }
  return kOk;
}

// The last output against the new file. The rebuild's register runs over
// every byte written; when the entry's checksum leaves a hole out, the
// staged file is read again with that hole left out instead.
bool OutputIsNewFile(Session* s, PlatformFile out, const RebuildResult* r) {
  const CurrentEntry* e = &s->entry;
  if ((uint64_t)r->byte_count != e->new_size) return false;
  if (e->hole_length == 0) return r->crc == e->new_checksum;
  return FileMatches(s, out, e->new_size, e->new_checksum, e->hole_offset,
                     e->hole_length);
}

// One step of the chain: source k's delta applied to the open file `in`
// (closed here), into the staged file (last) or a scratch file, whose path
// goes to *output. With verify, `in` is the old file the chain starts from:
// *verified tells whether it is the source's old file, and when it is not,
// its output is deleted and the result means nothing. A step that cannot
// make its output or read its streams still reads the old file through, so
// only a source that verifies reports the failure.
MsgCode RebuildStep(Session* s, int32_t group, int32_t k, bool verify,
                    PlatformFile in, Str* output, bool* verified) {
  const Platform* os = s->os;
  const CurrentEntry* e = &s->entry;
  const SourceSlot* src = &e->source[k];
  const bool last = k == e->source_count - 1 || k == kMaxSources - 1;
  uint64_t expected;
  PlatformFile out;
  if (last) {
    expected = e->new_size;
    out = 0;
    if (StagedFilePath(s, group, output)) {
      CreateStagingParents(s, output->s);
      out = FsCreateNewFile(os, output->s);
    }
  } else {
    expected = e->source[k + 1].record.old_size;
    out = ScratchFile(s, &s->staging[group], output);
  }

  FileRebuild fr;
  RebuildIo io = FileRebuildIo(&fr, os, in, out, 0, s->io_in, kIoPieceSize,
                               s->io_out, kIoPieceSize, PumpWhenDue, s);
  // A cancel stops a rebuild part way: one file may take minutes.
  io.stop = &s->cancel;
  // The NT family and POSIX read zeros where a file grew past its end.
  fr.leave_holes = (os->version() & 0x80000000u) == 0;
  if (verify)
    FileRebuildVerifyOld(&fr, (int64_t)src->record.old_size,
                         src->hole_offset, src->hole_length);
  PayloadStreams streams;
  MsgCode r = out ? OpenStreams(s, src, &streams) : kMsgDiskFull;
  RebuildResult res = {0, 0};
  if (r == kOk) {
    fr.read_stream = ReadStream;
    fr.stream_ctx = &streams;
    r = Rebuild(&src->record, (int64_t)expected, &io, &res);
    // A stream cut by a failed read makes whatever the rebuild said next.
    if (streams.failed) r = kMsgTempFull;
  }
  *verified = true;
  // Checking the rest of the old file would only delay the stop; the
  // output is deleted as an unverified one's is.
  if (r == kMsgCancelled) {
    *verified = false;
    verify = false;
  }
  if (verify) {
    uint32_t crc = 0;
    *verified =
        FileRebuildVerify(&fr, &crc) && crc == src->record.old_checksum;
  }
  if (*verified && r == kOk && last && !OutputIsNewFile(s, out, &res))
    r = kMsgBadChecksum;
  // The staged file is on the disk before the commit pass puts its name
  // where the old file was; unflushed, a power loss could leave that name
  // holding an empty or partly written file. Stamped and flushed while the
  // handle is still open, it needs no second open: a move keeps the time.
  if (*verified && r == kOk && last) {
    if (e->new_stamp != 0) os->set_file_stamp(out, e->new_stamp);
    if (!os->flush_file(out)) r = kMsgDiskFull;
  }
  os->close(in);
  if (out) os->close(out);
  if (!*verified && out) FsForceDelete(os, output->s);
  return r;
}

// Opens the file of a source's name, in the target folder or (c = 1) in
// the backup folder; 0 when absent. A file that is there but cannot be
// opened sets *unreadable; *stop tells the caller not to look in the
// backup folder (a missing optional file stays missing: the user may have
// removed that component on purpose).
PlatformFile OpenSourceFile(Session* s, const Str* name, int c, Str* path,
                            bool* unreadable, bool* stop) {
  const Platform* os = s->os;
  *stop = false;
  if (c == 0 ? !StrJoin2(path, &s->target_folder, name)
             : !StrJoin3(path, &s->target_folder, &s->backup_name, name)) {
    *stop = true;
    return 0;
  }
  PlatformFile in = FsOpenForReading(os, path->s);
  if (!in && c == 0) {
    if (FsNameIsFile(os, path->s)) *unreadable = true;
    *stop = s->entry.optional;
  }
  return in;
}

// One spanned file onto the end of the scratch file j, at `at`: its bytes
// are checked against the span list's size and checksum in the same read
// that copies them. A file that differs leaves up to `size` bytes at `at`,
// which the next candidate, of that size, writes over. False when it
// differs or cannot be read; a write that fails sets *r (38).
bool CopySpanFile(Session* s, PlatformFile in, PlatformFile j, uint64_t at,
                  uint32_t size, uint32_t checksum, MsgCode* r) {
  const Platform* os = s->os;
  if (PlatformFileSize64(os, in) != size) return false;
  if (!PlatformSeek64(os, j, at)) {
    *r = kMsgDiskFull;
    return false;
  }
  uint32_t copied = 0, crc = kCrcPreset;
  for (;;) {
    SessionPumpWhenDue(s);
    int32_t got = 0, put = 0;
    if (!os->read(in, s->io_in, kIoPieceSize, &got)) return false;
    if (got <= 0) break;
    // A file that grew since its size was read is not the file listed.
    if ((uint32_t)got > size - copied) return false;
    crc = CrcUpdate(s->io_in, got, crc);
    if (!(os->write(j, s->io_in, got, &put) && put == got)) {
      *r = kMsgDiskFull;
      return false;
    }
    copied += (uint32_t)got;
  }
  return copied == size && crc == checksum;
}

// A spanned source's files one after another into a scratch file, each
// found as a source is and checked by its size and checksum as it is
// copied; *joined receives the scratch file's path. Returns the scratch
// file open at its start, or 0 when a file is absent or differs (the
// source then counts as absent) or the scratch file cannot be written
// (*r = 38).
PlatformFile JoinSpan(Session* s, int32_t group, const SourceSlot* src,
                      Str* joined, bool* unreadable, MsgCode* r) {
  const Platform* os = s->os;
  PlatformFile j = ScratchFile(s, &s->staging[group], joined);
  if (!j) *r = kMsgDiskFull;
  // Nothing below moves the payload cursor: the list is read in one walk.
  int32_t left = j && PayloadSeek(s, src->span_pos) ? src->span_count : -1;
  uint64_t at = 0;
  Str name, path;
  while (left > 0) {
    uint8_t tail[kSpanFileTailSize];
    if (!PayloadReadString(s, &name) || !PayloadRead(s, tail, sizeof tail))
      break;
    bool copied = false;
    for (int c = 0; c < 2 && !copied && *r == kOk; c++) {
      bool stop = false;
      PlatformFile in = OpenSourceFile(s, &name, c, &path, unreadable, &stop);
      if (in) {
        copied = CopySpanFile(s, in, j, at, LoadLe32(tail), LoadLe32(tail + 4), r);
        os->close(in);
      }
      if (stop) break;
    }
    if (!copied || *r != kOk) break;
    at += LoadLe32(tail);
    left--;
  }
  if (left == 0 && os->seek(j, 0) != kInvalidSize) return j;
  if (j) os->close(j);
  FsForceDelete(os, joined->s);
  return 0;
}

// The chain of sources into the staged file. *reuse is the target file,
// open already (or 0): the first source is usually the file at the entry's
// own path, and is read through that handle rather than opened again. The
// handle is taken over (and *reuse cleared) when it is used.
MsgCode BuildChain(Session* s, int32_t group, const Str* target,
                   PlatformFile* reuse, bool* found, bool* unreadable) {
  const Platform* os = s->os;
  const CurrentEntry* e = &s->entry;
  int32_t count = e->source_count;
  if (count > kMaxSources) count = kMaxSources;  // the reader refuses more
  Str input, output;
  for (int32_t k = 0; k < count; k++) {
    const SourceSlot* src = &e->source[k];
    bool verified = false;
    if (*found) {
      // The input of a later step is the scratch file the step before wrote.
      StrCopy(&input, &output);
      PlatformFile in = FsOpenForReading(os, input.s);
      if (!in) return kMsgStructure;
      MsgCode r = RebuildStep(s, group, k, false, in, &output, &verified);
      FsForceDelete(os, input.s);
      if (r != kOk) return r;
      continue;
    }
    // The file in the target folder; the backup copy serves when the target
    // folder holds another version, and when a required file is missing: a
    // run cut short between moving the old file aside and moving the new
    // one in leaves exactly that, and running the patch again must finish
    // it. A spanned source's files are looked for so one by one, and
    // joined into a scratch file that the rebuild reads as the old file.
    for (int c = 0; c < (src->span_count ? 1 : 2) && !*found; c++) {
      PlatformFile in = 0;
      bool stop = false;
      if (src->span_count) {
        MsgCode r = kOk;
        in = JoinSpan(s, group, src, &input, unreadable, &r);
        if (r != kOk) return r;
      } else if (c == 0 && *reuse &&
                 StrJoin2(&input, &s->target_folder, &src->name) &&
                 input.len == target->len &&
                 memcmp(input.s, target->s, (size_t)input.len) == 0) {
        in = *reuse;
        *reuse = 0;
      } else {
        in = OpenSourceFile(s, &src->name, c, &input, unreadable, &stop);
      }
      if (!in) {
        if (stop) break;
        continue;
      }
      if (PlatformFileSize64(os, in) != src->record.old_size) {
        os->close(in);
        continue;
      }
      MsgCode r = RebuildStep(s, group, k, true, in, &output, &verified);
      if (src->span_count) FsForceDelete(os, input.s);
      if (r == kMsgCancelled) return r;
      if (!verified) continue;
      *found = true;
      if (s->hooks.source_used) s->hooks.source_used(s->hooks.ctx, k);
      if (r != kOk) return r;
    }
  }
  return kOk;
}

// A large file is refused before any byte of it is written where it could
// never fit: a FAT volume holds no file of 4 GiB or more, and a disk without
// room for the whole file would only fill up (38, as the write that failed
// would give). A file system that tells nothing is taken to have room.
MsgCode LargeFileFits(Session* s, int32_t group) {
  const Platform* os = s->os;
  VolumeRoom room;
  if (!os->volume_room || !os->volume_room(s->staging[group].s, &room))
    return kOk;
  if (s->entry.new_size > room.max_file) return kMsgTooLargeForVolume;
  if (s->entry.new_size > room.free_bytes) return kMsgDiskFull;
  return kOk;
}

MsgCode StagePatched(Session* s, int32_t group) {
  const Platform* os = s->os;
  CurrentEntry* e = &s->entry;
  LogMessage(s, kMsgUpdating);

  Str target, staged;
  if (!TargetFilePath(s, &target) || !StagedFilePath(s, group, &staged))
    return kMsgStructure;

  // Already the new version: nothing to stage.
  PlatformFile t = FsOpenForReading(os, target.s);
  MarkCurrent(s, t ? kMarkTargetOpened : kMarkNoTarget);
  if (t && FileMatches(s, t, e->new_size, e->new_checksum, e->hole_offset,
                       e->hole_length)) {
    os->close(t);
    LogMessage(s, kMsgAlreadyUpdated);
    return kOk;
  }

  if (e->large) {
    MsgCode fits = LargeFileFits(s, group);
    if (fits != kOk) {
      if (t) os->close(t);
      return fits;
    }
  }

  bool found = false;
  // A source's file that is there but cannot be opened (no read permission,
  // locked, not a regular file): "no matching source" would send the user
  // looking for another version.
  bool unreadable = false;
  MsgCode r = BuildChain(s, group, &target, &t, &found, &unreadable);
  if (t) os->close(t);
  if (r != kOk) return r;
  if (found) {
    MarkCurrent(s, kMarkStaged);
    NoteChangedFolders(s, &staged);
    LogMessage(s, kMsgDone);
    return kOk;
  }
  if (unreadable && !e->optional) return kMsgReadSourceFailed;
  LogMessage(s, kMsgNoSource);
  if (!e->optional) return kMsgRequiredMissing;
  if (!(e->flags & kEntryQuiet)) LogMessage(s, kMsgOptionalMissing);
  return kOk;
}

// True when the target file already holds exactly the new file's bytes.
// The payload cursor is left anywhere; the caller seeks.
bool NewFileInPlace(Session* s, const Str* target) {
  const Platform* os = s->os;
  PlatformFile t = FsOpenForReading(os, target->s);
  MarkCurrent(s, t ? kMarkTargetOpened : kMarkNoTarget);
  if (!t) return false;
  uint32_t left = s->entry.data_length;
  bool same = os->file_size(t) == left && left <= 0x7FFFFFFFu;
  PayloadSeek(s, s->entry.data_pos);
  while (same && left > 0) {
    SessionPumpWhenDue(s);
    int32_t n = left < (uint32_t)kIoPieceSize ? (int32_t)left : kIoPieceSize;
    int32_t got = 0;
    same = PayloadRead(s, s->io_out, n) && os->read(t, s->io_in, n, &got) &&
           got == n && memcmp(s->io_out, s->io_in, (size_t)n) == 0;
    left -= (uint32_t)n;
  }
  os->close(t);
  return same;
}

MsgCode StageNew(Session* s, int32_t group) {
  const Platform* os = s->os;
  LogMessage(s, kMsgUpdating);
  Str staged, target;
  if (!StagedFilePath(s, group, &staged) || !TargetFilePath(s, &target))
    return kMsgStructure;
  // Applying a patch again must not move its own new file into the backup
  // folder: that would replace the backup of the user's original there.
  if (NewFileInPlace(s, &target)) {
    LogMessage(s, kMsgAlreadyUpdated);
    return kOk;
  }
  CreateStagingParents(s, staged.s);
  PayloadSeek(s, s->entry.data_pos);
  PlatformFile f = FsCreateNewFile(os, staged.s);
  if (!f) return kMsgDiskFull;
  bool ok = s->entry.data_length <= 0x7FFFFFFFu &&
            PayloadToFile(s, (int32_t)s->entry.data_length, f);
  if (ok && s->entry.new_file_stamp != 0)
    os->set_file_stamp(f, s->entry.new_file_stamp);
  ok = ok && os->flush_file(f);
  os->close(f);
  if (!ok) return kMsgDiskFull;
  MarkCurrent(s, kMarkStaged);
  NoteChangedFolders(s, &staged);
  LogMessage(s, kMsgDone);
  return kOk;
}

}  // namespace

MsgCode StagingPass(Session* s, int32_t group, uint8_t kind) {
  SessionPump(s);
  if (s->cancel_each_entry && s->cancel) return kMsgCancelled;
  if (group < 0 || group >= kMaxGroups) return kMsgStructure;
  // Room for the entry's mark before anything is made for it.
  if ((kind == kEntryPatched || kind == kEntryNew) && !MarksReserve(s))
    return kMsgDiskFull;
  if (kind == kEntryPatched || kind == kEntryNew || kind == kEntryRemoved)
    RETURN_IF_ERR(CheckEntryStaysInside(s));
  switch (kind) {
    case kEntryPatched:
      return StagePatched(s, group);
    case kEntryNew:
      return StageNew(s, group);
    default:
      return kOk;
  }
}
