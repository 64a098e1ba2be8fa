/*
 * Every Add feeds the deflate (or stored) region, which writes into the container at once, and,
 * when an LZMA stream exists, an LZMA encoder spooling to a file named after the output with
 * ".lzma" appended. Finish ends deflate first so its size is known, then LZMA. If LZMA is smaller,
 * the patch file restarts with the stub and is rebuilt around the spooled bytes. Running out of
 * memory for LZMA only drops it.
 */
#include "maker/write/payload_out.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "container/container.h"
#include "container/lzma_region.h"
#include "maker/walk/tree.h"

namespace maker {

namespace {

// The applier reads the payload's length in 32 bits, with room to spare.
const uint64_t kMaxPayload = 0xFFFFFFF0ull;

writer::ContainerOptions Options(uint16_t notice_length,
                                 uint16_t description_length) {
  writer::ContainerOptions co;
  co.notice_length = notice_length;
  co.description_length = description_length;
  return co;
}

// Stored wins over zopfli, and zopfli over level. Only level 9 splits blocks, so level 6 without
// either flag gives kZlib.
RegionStream::Mode ModeOf(const MakeOptions& o) {
  return o.stored ? RegionStream::kStored
         : o.zopfli ? RegionStream::kZopfli
         : o.level == 9 ? RegionStream::kSplitBlocks
                        : RegionStream::kZlib;
}

}  // namespace

// The region's second argument is 15 under zopfli, the parse rounds when blocks are split, and the
// level otherwise.
PayloadOut::PayloadOut(const MakeOptions& o, PatchFile* file,
                       const std::vector<uint8_t>& stub, uint16_t notice_length,
                       uint16_t description_length, TaskPool* pool)
    : o_(o),
      file_(file),
      stub_(stub),
      co_(Options(notice_length, description_length)),
      container_(file, !o.stored, co_),
      region_(ModeOf(o),
              o.zopfli ? 15
              : ModeOf(o) == RegionStream::kSplitBlocks ? o.parse_rounds
                                                        : o.level,
              pool,
              [this](const uint8_t* p, size_t n) { container_.Region(p, n); }) {
  // Its spool is a PatchFile of its own, so its write errors throw MakeError naming the ".lzma"
  // file.
  if (!o.classic && !o.stored) {
    lzma_spool_.reset(new PatchFile(o.out + ".lzma"));
    PatchFile* spool = lzma_spool_.get();
    lzma_.reset(new LzmaStream(
        [spool](const uint8_t* p, size_t n) { spool->Append(p, n); }));
  }
}

// LZMA is a second try: without the memory for it the patch is deflated as
// ever.
void PayloadOut::DropLzma() {
  lzma_.reset();
  lzma_spool_.reset();
  if (o_.warn)
    o_.warn("not enough memory for the LZMA encoder: the payload is "
            "deflated only");
}

void PayloadOut::Add(const uint8_t* p, size_t n) {
  // Checked before either region takes the bytes, so an Add that is too large leaves both
  // unchanged.
  if (region_.payload_size() + n > kMaxPayload)
    throw MakeError("the payload would be 4 GiB or more");
  region_.Add(p, n);
  if (lzma_) {
    try {
      lzma_->Add(p, n);
    } catch (const std::bad_alloc&) {
      DropLzma();
    }
  }
}

void PayloadOut::Finish(MakeReport* rep,
                        const std::function<void(const std::string&)>& say) {
  say(o_.stored ? "writing" : o_.zopfli ? "deflating with zopfli" : "deflating");
  region_.Finish();
  rep->payload_size = region_.payload_size();
  // The container so far, less its fixed header; the trailer is not written yet.
  rep->deflate_region = container_.size() - kContainerHeaderSize;
  if (lzma_) {
    say("compressing with LZMA");
    try {
      lzma_->Finish();
      rep->lzma_region = kLzmaHeadSize + lzma_->data_size();
    } catch (const std::bad_alloc&) {
      DropLzma();
    }
  }
  // Only a strictly smaller LZMA region replaces deflate. A tie keeps deflate, and container_ is
  // then finished in the else branch.
  if (lzma_ && rep->lzma_region < rep->deflate_region) {
    // The patch again, with the LZMA region; the loader's own decoder
    // reads it back as it is copied in, against the payload's digest.
    file_->Restart();
    file_->Append(stub_.data(), stub_.size());
    writer::ContainerOptions lo = co_;
    lo.extra_flags = kContainerFlagLzma;
    // A second, undeflated container flagged as LZMA, written after the stub again. The first
    // container is never finished.
    writer::ContainerStream lc(file_, false, lo);
    const std::vector<uint8_t> head = lzma_->Head();
    size_t head_at = 0;
    uint64_t at = 0;
    const uint64_t data = lzma_->data_size();
    // The checker pulls the in-memory head first and then the spooled data. Each piece is appended
    // to the new container as it passes, so the bytes written are the bytes checked.
    CheckLzmaRegion(
        [&](uint8_t* p, size_t cap) -> size_t {
          size_t k;
          if (head_at < head.size()) {
            k = std::min(cap, head.size() - head_at);
            memcpy(p, head.data() + head_at, k);
            head_at += k;
          } else {
            k = (size_t)std::min<uint64_t>(cap, data - at);
            if (k) lzma_spool_->ReadAt(at, p, k);
            at += k;
          }
          if (k) lc.Region(p, k);
          return k;
        },
        lzma_->payload_sha256());
    // Data the decoder did not need (it cannot be: nothing follows the
    // last symbol) would still belong to the region.
    std::vector<uint8_t> rest;
    while (at < data) {
      rest.resize((size_t)std::min<uint64_t>(1 << 16, data - at));
      lzma_spool_->ReadAt(at, rest.data(), rest.size());
      lc.Region(rest.data(), rest.size());
      at += rest.size();
    }
    lc.Finish();
    rep->lzma = true;
    rep->lzma_dictionary = LzmaDictionaryFor(rep->payload_size);
    rep->container_size = lc.size();
  } else {
    container_.Finish();
    rep->container_size = container_.size();
  }
  // Releasing the uncommitted spool gives it up, so the ".lzma" file does not outlive Finish on
  // either path.
  lzma_.reset();
  lzma_spool_.reset();
}

}  // namespace maker
