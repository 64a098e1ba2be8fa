/*
 * Encodes the payload into its LZMA region with liblzma's raw LZMA1 encoder, either all at once
 * from memory (LzmaRegion) or as it comes (LzmaStream), and checks a finished region with the
 * loader's decoder (CheckLzmaRegion). LzmaStream hashes every byte as it arrives and holds the
 * start of the payload until its size picks the dictionary. It then hands pieces through a bounded
 * queue, under one mutex, to a worker thread that runs the encoder and feeds the sink. Head,
 * data_size and payload_sha256 have meaning only after Finish, and an encoder failure is kept and
 * rethrown on the caller's thread.
 */
#include "maker/encode/lzma_region.h"

#include <lzma.h>
#include <string.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "container/lzma_region.h"
#include "core/sha256.h"
#include "maker/write/format/container_writer.h"

namespace maker {

namespace {

const size_t kQueueMax = 8u << 20;  // payload bytes waiting for the encoder
const size_t kOutPiece = 1u << 16;
const size_t kPushPiece = 1u << 20;  // payload bytes handed over at once

lzma_options_lzma Options(uint32_t dictionary) {
  lzma_options_lzma o;
  // Preset 9 supplies every setting these lines do not override.
  if (lzma_lzma_preset(&o, 9)) throw std::runtime_error("liblzma: no preset 9");
  o.dict_size = dictionary;
  o.lc = 3;
  o.lp = 0;
  o.pb = 2;
  // No end mark: the region's head states the length.
  o.ext_flags = 0;
  return o;
}

// The five properties bytes the decoder reads, as the options set them.
void Props(const lzma_options_lzma& o, uint8_t* props) {
  // With lc 3, lp 0 and pb 2 the first byte is (2*5+0)*9+3 = 93; the dictionary size follows in
  // four bytes, least significant first.
  props[0] = (uint8_t)((o.pb * 5 + o.lp) * 9 + o.lc);
  for (int i = 0; i < 4; i++) props[1 + i] = (uint8_t)(o.dict_size >> (8 * i));
}

[[noreturn]] void Fail(lzma_ret r) {
  // Memory exhaustion surfaces as std::bad_alloc, apart from other liblzma failures.
  if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
  throw std::runtime_error("liblzma failed (" + std::to_string((int)r) + ")");
}

void Start(lzma_stream* z, const lzma_options_lzma& o) {
  lzma_filter filters[2];
  // LZMA_FILTER_LZMA1EXT is the LZMA1 filter that reads ext_flags; the list ends with
  // LZMA_VLI_UNKNOWN.
  filters[0].id = LZMA_FILTER_LZMA1EXT;
  filters[0].options = const_cast<lzma_options_lzma*>(&o);
  filters[1].id = LZMA_VLI_UNKNOWN;
  filters[1].options = nullptr;
  lzma_ret r = lzma_raw_encoder(z, filters);
  if (r != LZMA_OK) Fail(r);
}

// Runs the encoder over p[0..n) (or finishes it), handing out its data.
template <typename Out>
void Code(lzma_stream* z, const uint8_t* p, size_t n, bool finish, Out out) {
  uint8_t buf[kOutPiece];
  z->next_in = p;
  z->avail_in = n;
  for (;;) {
    z->next_out = buf;
    z->avail_out = sizeof buf;
    lzma_ret r = lzma_code(z, finish ? LZMA_FINISH : LZMA_RUN);
    if (r != LZMA_OK && r != LZMA_STREAM_END) Fail(r);
    if (z->avail_out < sizeof buf) out(buf, sizeof buf - z->avail_out);
    if (r == LZMA_STREAM_END) return;
    // Without finish, the loop stops once the input is used up and the buffer was not filled; a
    // full buffer means more output may wait, so it goes round again.
    if (!finish && z->avail_in == 0 && z->avail_out > 0) return;
  }
}

}  // namespace

uint32_t LzmaDictionaryFor(uint64_t size) {
  // Doubles from 4 KiB until it covers size or reaches kLzmaDictionaryMax: size 10000 gives 4096,
  // 8192, then 16384; size 0 gives 4096.
  uint32_t d = 4096;
  while (d < size && d < kLzmaDictionaryMax) d <<= 1;
  return d;
}

std::vector<uint8_t> LzmaRegion(const uint8_t* data, size_t size) {
  lzma_options_lzma o = Options(LzmaDictionaryFor(size));
  uint8_t props[5];
  Props(o, props);
  std::vector<uint8_t> region = writer::LzmaRegionHead(props, size);
  lzma_stream z = LZMA_STREAM_INIT;
  Start(&z, o);
  try {
    Code(&z, data, size, true, [&](const uint8_t* p, size_t n) {
      region.insert(region.end(), p, p + n);
    });
  } catch (...) {
    lzma_end(&z);
    throw;
  }
  lzma_end(&z);
  return region;
}

namespace {

struct CheckIo {
  const std::function<size_t(uint8_t*, size_t)>* read;
  Sha256 sha;
  bool head_done = false;
};

int32_t CheckRead(void* ctx, uint8_t* buf, int32_t cap) {
  CheckIo* io = (CheckIo*)ctx;
  return (int32_t)(*io->read)(buf, (size_t)cap);
}

MsgCode CheckWrite(void* ctx, const uint8_t* buf, int32_t n) {
  Sha256Update(&((CheckIo*)ctx)->sha, buf, (uint32_t)n);
  return kOk;
}

}  // namespace

void CheckLzmaRegion(const std::function<size_t(uint8_t*, size_t)>& read,
                     const uint8_t* payload_sha256) {
  auto bad = [](const std::string& why) {
    throw std::logic_error("LZMA: the region does not decode back (" + why + ")");
  };
  uint8_t head_bytes[kLzmaHeadSize];
  size_t got = 0;
  // read may give fewer bytes than asked, so the head is gathered in a loop; 0 before it is whole
  // means the region is cut short.
  while (got < sizeof head_bytes) {
    size_t k = read(head_bytes + got, sizeof head_bytes - got);
    if (k == 0) bad("no head");
    got += k;
  }
  LzmaHead head;
  if (ReadLzmaHead(head_bytes, &head) != kOk) bad("head refused");
  CheckIo io;
  io.read = &read;
  Sha256Init(&io.sha);
  // CheckWrite only hashes the decoded bytes, so the payload is never held whole.
  InflateIo fn = {&io, CheckRead, CheckWrite};
  LzmaResult r;
  MsgCode rc = LzmaDecode(&head, &fn, &r);
  if (rc != kOk) bad("decoder gave " + std::to_string(rc));
  uint8_t sum[kSha256Size];
  Sha256Final(&io.sha, sum);
  if (memcmp(sum, payload_sha256, kSha256Size) != 0) bad("different bytes");
}

struct LzmaStream::State {
  Sink sink;
  Sha256 sha;
  uint8_t sha_out[kSha256Size];
  uint64_t total = 0;
  uint64_t data = 0;  // bytes handed to the sink
  bool started = false;
  std::vector<uint8_t> first;  // held until the dictionary is known
  std::vector<uint8_t> pending;  // not yet handed to the encoder
  lzma_options_lzma options;
  lzma_stream z = LZMA_STREAM_INIT;

  std::thread worker;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> queue;
  // Bytes in queue; Push waits while this is at kQueueMax, and since it checks before adding, the
  // queue may pass it by one piece.
  size_t queued = 0;
  // ending asks the worker to finish after draining the queue; ended is set when the worker stops
  // for any reason, releasing a waiting Push.
  bool ending = false, ended = false;
  bool aborting = false;  // gone without Finish: drop the rest
  std::exception_ptr error;

  void Run() {
    try {
      for (;;) {
        std::vector<uint8_t> piece;
        bool end;
        {
          std::unique_lock<std::mutex> lock(m);
          // Aborting wins over queued pieces; ending alone finishes only once the queue is empty,
          // so every pushed piece is encoded first.
          cv.wait(lock, [&] { return !queue.empty() || ending || aborting; });
          if (aborting) break;
          end = queue.empty();
          if (!end) {
            piece = std::move(queue.front());
            queue.pop_front();
            queued -= piece.size();
          }
        }
        // Taking a piece frees room, which wakes a Push waiting for it.
        cv.notify_all();
        auto out = [&](const uint8_t* p, size_t n) {
          sink(p, n);
          data += n;
        };
        if (end) {
          Code(&z, nullptr, 0, true, out);
          break;
        }
        Code(&z, piece.data(), piece.size(), false, out);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(m);
      error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(m);
      ended = true;
      // After any stop the queue is emptied and ended set, so Push drops its piece or rethrows
      // instead of waiting.
      queue.clear();
      queued = 0;
    }
    cv.notify_all();
  }

  void Begin() {
    // first holds either the whole payload (from Finish) or more than kLzmaDictionaryMax bytes
    // (from Add), which gives the largest dictionary.
    options = Options(LzmaDictionaryFor(first.size()));
    Start(&z, options);
    started = true;
    // The encoder is started before the thread, so the worker never sees z unset.
    worker = std::thread([this] { Run(); });
    Push(std::move(first));
    first = std::vector<uint8_t>();
  }

  void Push(std::vector<uint8_t> piece) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return queued < kQueueMax || ended; });
    // A worker failure reaches the caller here, before the piece is queued.
    if (error) std::rethrow_exception(error);
    if (ended) return;
    queued += piece.size();
    queue.push_back(std::move(piece));
    lock.unlock();
    cv.notify_all();
  }

  void Stop(bool abort) {
    // Not started, or already stopped: nothing to do, so the destructor may call it after Finish.
    if (!worker.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(m);
      ending = true;
      aborting = abort;
    }
    cv.notify_all();
    worker.join();
  }

  ~State() {
    // Without Finish, the worker drops what remains rather than encode it.
    Stop(true);
    lzma_end(&z);
  }
};

LzmaStream::LzmaStream(Sink sink) : s_(new State()) {
  s_->sink = std::move(sink);
  Sha256Init(&s_->sha);
}

// The State destructor stops the worker before the encoder is ended.
LzmaStream::~LzmaStream() {}

void LzmaStream::Add(const uint8_t* p, size_t n) {
  State& s = *s_;
  s.total += n;
  while (n > 0) {
    // Sha256Update takes 32-bit lengths.
    uint32_t k = n > (1u << 30) ? (1u << 30) : (uint32_t)n;
    Sha256Update(&s.sha, p, k);
    if (!s.started) {
      s.first.insert(s.first.end(), p, p + k);
      // One byte past the largest dictionary tells the size no longer
      // matters.
      if (s.first.size() > kLzmaDictionaryMax) s.Begin();
    } else {
      s.pending.insert(s.pending.end(), p, p + k);
      // After Begin, bytes gather in pending and go to the queue 1 MiB or more at a time, so the
      // lock is taken once per piece.
      if (s.pending.size() >= kPushPiece) {
        s.Push(std::move(s.pending));
        s.pending = std::vector<uint8_t>();
      }
    }
    p += k;
    n -= k;
  }
}

void LzmaStream::Finish() {
  State& s = *s_;
  // A payload no larger than kLzmaDictionaryMax starts only here, with its whole size known.
  if (!s.started) s.Begin();
  if (!s.pending.empty()) s.Push(std::move(s.pending));
  // Stop(false) waits until the worker has encoded everything queued and finished the stream.
  s.Stop(false);
  if (s.error) std::rethrow_exception(s.error);
  Sha256Final(&s.sha, s.sha_out);
}

std::vector<uint8_t> LzmaStream::Head() const {
  uint8_t props[5];
  // options is set in Begin, and total counts every byte given to Add.
  Props(s_->options, props);
  return writer::LzmaRegionHead(props, s_->total);
}

uint64_t LzmaStream::data_size() const { return s_->data; }

const uint8_t* LzmaStream::payload_sha256() const { return s_->sha_out; }

}  // namespace maker
