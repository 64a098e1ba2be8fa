// The loader's inflater against zlib's raw inflate: the same output, the
// same refusals, the same input used, whatever the piece sizes.
#include "container/inflate.h"

#include <gtest/gtest.h>
#include <string.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

struct Outcome {
  bool refused = false;
  bool ended = false;
  uint32_t used = 0;  // meaningful when ended
  Bytes out;
};

// zlib as the reference: everything at once; running out of input is not
// a refusal.
Outcome Zlib(const Bytes& in) {
  Outcome o;
  z_stream z;
  memset(&z, 0, sizeof z);
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  z.next_in = (Bytef*)in.data();
  z.avail_in = (uInt)in.size();
  for (;;) {
    uint8_t buf[4096];
    z.next_out = buf;
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    o.out.insert(o.out.end(), buf, buf + (sizeof buf - z.avail_out));
    if (rc == Z_STREAM_END) {
      o.ended = true;
      o.used = (uint32_t)(in.size() - z.avail_in);
      break;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    if (rc != Z_OK) {
      o.refused = true;
      break;
    }
  }
  inflateEnd(&z);
  return o;
}

struct Feed {
  const Bytes* in;
  size_t pos = 0;
  int32_t piece = kInflatePiece;  // most bytes a read hands out
  int reads = 0;
  int fail_read_at = 0;   // 1-based; 0 never
  int fail_write_at = 0;  // 1-based; 0 never
  int writes = 0;
  int32_t largest_write = 0;
  Bytes out;
};

int32_t FeedRead(void* ctx, uint8_t* buf, int32_t cap) {
  Feed* f = (Feed*)ctx;
  if (++f->reads == f->fail_read_at) return -1;
  size_t n = f->in->size() - f->pos;
  if (n > (size_t)cap) n = (size_t)cap;
  if (n > (size_t)f->piece) n = (size_t)f->piece;
  memcpy(buf, f->in->data() + f->pos, n);
  f->pos += n;
  return (int32_t)n;
}

MsgCode FeedWrite(void* ctx, const uint8_t* buf, int32_t n) {
  Feed* f = (Feed*)ctx;
  if (++f->writes == f->fail_write_at) return kMsgTempFull;
  if (n > f->largest_write) f->largest_write = n;
  f->out.insert(f->out.end(), buf, buf + n);
  return kOk;
}

Outcome Ours(const Bytes& in, int32_t piece = kInflatePiece,
             Feed* seen = nullptr) {
  Feed local;
  Feed* f = seen ? seen : &local;
  f->in = &in;
  f->piece = piece;
  InflateIo io = {f, FeedRead, FeedWrite};
  std::unique_ptr<Inflater> z(new Inflater);
  InflateResult r;
  MsgCode rc = Inflate(z.get(), &io, &r);
  EXPECT_TRUE(rc == kOk || rc == kMsgBroken) << rc;
  Outcome o;
  o.refused = rc != kOk;
  o.ended = r.ended;
  o.used = r.ended ? r.used : 0;
  if (!o.refused) o.out = f->out;
  return o;
}

void ExpectSame(const Outcome& ours, const Outcome& zlib,
                const std::string& what) {
  ASSERT_EQ(ours.refused, zlib.refused) << what;
  if (zlib.refused) return;
  ASSERT_EQ(ours.ended, zlib.ended) << what;
  ASSERT_EQ(ours.used, zlib.used) << what;
  ASSERT_TRUE(ours.out == zlib.out)
      << what << ": " << ours.out.size() << " bytes against " << zlib.out.size();
}

Bytes Deflate(const Bytes& data, int level, int strategy) {
  z_stream z;
  memset(&z, 0, sizeof z);
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  Bytes out(deflateBound(&z, (uLong)data.size()) + 16);
  z.next_in = (Bytef*)data.data();
  z.avail_in = (uInt)data.size();
  z.next_out = out.data();
  z.avail_out = (uInt)out.size();
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Text, noise and long repeats, with matches reaching the whole window.
Bytes Mixed(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    switch (rng() % 4) {
      case 0:
        for (int i = 0; i < 300; i++) b.push_back((uint8_t)rng());
        break;
      case 1: {
        std::string t = "line " + std::to_string(rng() % 50) + " of the text\n";
        b.insert(b.end(), t.begin(), t.end());
        break;
      }
      case 2:
        if (b.size() > 40000) {
          size_t from = b.size() - 32768 + rng() % 100;
          for (int i = 0; i < 258; i++) b.push_back(b[from + i]);
        }
        break;
      default:
        b.insert(b.end(), 400, (uint8_t)rng());
    }
  }
  b.resize(n);
  return b;
}

// Every kind of block zlib writes, read through pieces of several sizes,
// with bytes after the stream's end that must not be taken.
TEST(Inflate, MatchesZlibOnItsStreams) {
  const Bytes data = Mixed(300000, 7);
  struct Case {
    int level, strategy;
  } cases[] = {{0, Z_DEFAULT_STRATEGY}, {1, Z_DEFAULT_STRATEGY},
               {6, Z_DEFAULT_STRATEGY}, {9, Z_FIXED},
               {9, Z_HUFFMAN_ONLY},     {9, Z_RLE}};
  for (const Case& c : cases) {
    Bytes stream = Deflate(data, c.level, c.strategy);
    Bytes with_junk = stream;
    with_junk.insert(with_junk.end(), 100, 0xFF);
    for (int32_t piece : {1, 7, 1024}) {
      std::string what = "level " + std::to_string(c.level) + " strategy " +
                         std::to_string(c.strategy) + " piece " +
                         std::to_string(piece);
      Outcome o = Ours(with_junk, piece);
      ExpectSame(o, Zlib(with_junk), what);
      EXPECT_TRUE(o.ended) << what;
      EXPECT_EQ(o.used, stream.size()) << what;
      EXPECT_TRUE(o.out == data) << what;
    }
  }
  for (size_t n : {0, 1, 258, 32768, 32769, 65536}) {
    Bytes small = Mixed(n, (unsigned)n);
    ExpectSame(Ours(Deflate(small, 9, Z_DEFAULT_STRATEGY)),
               Zlib(Deflate(small, 9, Z_DEFAULT_STRATEGY)),
               "size " + std::to_string(n));
  }
}

// Writes come in order, never more than 1024 bytes, and what was made from
// one piece is written before the next piece is read.
TEST(Inflate, WritesInPiecesBeforeEachRead) {
  Bytes data(200000, 'x');  // about 200 bytes of stream
  Bytes stream = Deflate(data, 9, Z_DEFAULT_STRATEGY);
  Feed f;
  Outcome o = Ours(stream, 16, &f);
  EXPECT_TRUE(o.ended);
  EXPECT_TRUE(f.out == data);
  EXPECT_EQ(f.largest_write, kInflatePiece);
  EXPECT_GE(f.writes, (int)(data.size() / kInflatePiece));

  // A region cut after its first pieces: everything decoded from them is
  // written, the stream counts as not ended, and nothing is refused.
  Bytes cut(stream.begin(), stream.begin() + 40);
  Feed g;
  Outcome c = Ours(cut, 16, &g);
  EXPECT_FALSE(c.refused);
  EXPECT_FALSE(c.ended);
  EXPECT_TRUE(c.out == Zlib(cut).out);
}

TEST(Inflate, FailedReadsAndWritesEndIt) {
  Bytes stream = Deflate(Mixed(50000, 3), 6, Z_DEFAULT_STRATEGY);
  std::unique_ptr<Inflater> z(new Inflater);
  for (int k = 1; k <= 3; k++) {
    Feed f;
    f.in = &stream;
    f.fail_read_at = k;
    InflateIo io = {&f, FeedRead, FeedWrite};
    InflateResult r;
    EXPECT_EQ(Inflate(z.get(), &io, &r), kMsgBroken) << k;
    EXPECT_FALSE(r.ended);

    Feed g;
    g.in = &stream;
    g.fail_write_at = k;
    io.ctx = &g;
    EXPECT_EQ(Inflate(z.get(), &io, &r), kMsgTempFull) << k;
    EXPECT_EQ(g.writes, k);  // nothing more after the failed one
  }
}

// Bits written first bit lowest; Huffman codes first bit highest.
struct BitWriter {
  Bytes b;
  int used = 0;  // bits of the last byte taken
  void Put(uint32_t v, int n) {
    for (int i = 0; i < n; i++) Bit((v >> i) & 1);
  }
  void Code(uint32_t code, int len) {
    for (int i = len - 1; i >= 0; i--) Bit((code >> i) & 1);
  }
  void Bit(uint32_t bit) {
    if (used == 0) b.push_back(0);
    b.back() |= (uint8_t)(bit << used);
    used = (used + 1) & 7;
  }
};

// Canonical codes of a set of lengths.
std::vector<uint32_t> CanonicalCodes(const std::vector<int>& lengths) {
  int count[16] = {0}, next[16] = {0};
  for (int l : lengths) count[l]++;
  count[0] = 0;
  for (int l = 1, code = 0; l < 16; l++) {
    code = (code + count[l - 1]) << 1;
    next[l] = code;
  }
  std::vector<uint32_t> codes(lengths.size());
  for (size_t i = 0; i < lengths.size(); i++)
    if (lengths[i]) codes[i] = (uint32_t)next[lengths[i]]++;
  return codes;
}

void Fixed(BitWriter* w, int sym) {
  if (sym < 144) w->Code(0x30 + sym, 8);
  else if (sym < 256) w->Code(0x190 + sym - 144, 9);
  else if (sym < 280) w->Code(sym - 256, 7);
  else w->Code(0xC0 + sym - 280, 8);
}

// A dynamic block header: every code-length-code length given (19 of them),
// then the code-length symbols as listed (symbol, extra bits value).
void Dynamic(BitWriter* w, bool last, int nlit, int ndist,
             const std::vector<int>& cl_lengths,
             const std::vector<std::pair<int, int>>& symbols) {
  static const int order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                11, 4,  12, 3, 13, 2, 14, 1, 15};
  w->Put(last, 1);
  w->Put(2, 2);
  w->Put(nlit - 257, 5);
  w->Put(ndist - 1, 5);
  w->Put(15, 4);
  for (int i = 0; i < 19; i++) w->Put(cl_lengths[order[i]], 3);
  std::vector<uint32_t> codes = CanonicalCodes(cl_lengths);
  for (auto s : symbols) {
    w->Code(codes[s.first], cl_lengths[s.first]);
    if (s.first == 16) w->Put(s.second, 2);
    if (s.first == 17) w->Put(s.second, 3);
    if (s.first == 18) w->Put(s.second, 7);
  }
}

// A complete code-length code for all 19 symbols: sixteen 5-bit codes
// (half the code space), one 2-bit and two 3-bit codes (a quarter each).
std::vector<int> FullCodeLengthCode() {
  std::vector<int> l(19, 5);
  l[16] = 2;
  l[17] = 3;
  l[18] = 3;
  return l;
}

// Hand-made streams for each refusal zlib makes, each beside a near twin
// that is accepted, all compared with zlib, and every prefix of each too:
// a refusal counts only once its bits are there.
TEST(Inflate, RefusesWhatZlibRefusesAtTheSamePoint) {
  std::vector<std::pair<std::string, Bytes>> streams;
  auto add = [&](const std::string& name, const BitWriter& w) {
    streams.push_back({name, w.b});
  };
  std::vector<int> cl = FullCodeLengthCode();
  {
    BitWriter w;  // type 3
    w.Put(1, 1);
    w.Put(3, 2);
    add("block type 3", w);
  }
  {
    BitWriter w;  // stored, NLEN not the complement
    w.Put(1, 1);
    w.Put(0, 2);
    w.used = 0;
    for (uint8_t c : {5, 0, 0xFA, 0xFE, 1, 2, 3, 4, 5}) w.b.push_back(c);
    add("stored length mismatch", w);
    w.b[4] = 0xFF;
    add("stored block", w);
  }
  for (int dist : {1, 2}) {
    BitWriter w;  // 'a', then length 3 at distance 1 (fine) or 2 (too far)
    w.Put(1, 1);
    w.Put(1, 2);
    Fixed(&w, 'a');
    Fixed(&w, 257);
    w.Code(dist - 1, 5);
    Fixed(&w, 256);
    add("distance " + std::to_string(dist) + " after one byte", w);
  }
  for (int sym : {285, 286, 287}) {
    BitWriter w;
    w.Put(1, 1);
    w.Put(1, 2);
    Fixed(&w, 'a');
    Fixed(&w, sym);
    w.Code(0, 5);
    Fixed(&w, 256);
    add("fixed length symbol " + std::to_string(sym), w);
  }
  for (int dsym : {29, 30, 31}) {
    BitWriter w;
    w.Put(1, 1);
    w.Put(1, 2);
    Fixed(&w, 'a');
    Fixed(&w, 257);
    w.Code(dsym, 5);
    w.Put(0, 13);
    Fixed(&w, 256);
    add("fixed distance symbol " + std::to_string(dsym), w);
  }
  {
    BitWriter w;  // 287 literal/length codes
    w.Put(1, 1);
    w.Put(2, 2);
    w.Put(30, 5);
    w.Put(0, 5);
    w.Put(0, 4);
    add("too many length codes", w);
    BitWriter v;
    v.Put(1, 1);
    v.Put(2, 2);
    v.Put(0, 5);
    v.Put(30, 5);
    v.Put(0, 4);
    add("too many distance codes", v);
  }
  {
    std::vector<std::pair<int, int>> syms;
    BitWriter w;
    // Lengths: 'a' (97) -> 1, 256 -> 1, one distance code of length 1.
    syms.clear();
    syms.push_back({18, 97 - 11});       // 0..96
    syms.push_back({1, 0});              // 97
    syms.push_back({18, 138 - 11});      // 98..235
    syms.push_back({18, 20 - 11});       // 236..255
    syms.push_back({1, 0});              // 256
    syms.push_back({1, 0});              // distance 0
    Dynamic(&w, true, 257, 1, cl, syms);
    BitWriter ok = w;
    ok.Code(0, 1);  // 'a'
    ok.Code(1, 1);  // end of block
    add("dynamic, two literal codes", ok);

    // One-code distance table: its code 1 is the unused one.
    BitWriter one;
    Dynamic(&one, true, 258, 1, cl,
            {{18, 97 - 11}, {1, 0}, {18, 138 - 11}, {18, 20 - 11}, {2, 0},
             {2, 0}, {1, 0}});
    // 'a' = 0 (1 bit), 256 = 10, 257 = 11; distance 0 = "0".
    BitWriter good = one, bad = one;
    good.Code(0, 1);
    good.Code(3, 2);  // length 3
    good.Code(0, 1);  // distance 1
    good.Code(2, 2);
    add("one distance code, used", good);
    bad.Code(0, 1);
    bad.Code(3, 2);
    bad.Code(1, 1);  // the unused distance code
    bad.Code(2, 2);
    add("one distance code, the unused one", bad);

    BitWriter none;  // no distance code at all: fine until a copy
    Dynamic(&none, true, 258, 1, cl,
            {{18, 97 - 11}, {1, 0}, {18, 138 - 11}, {18, 20 - 11}, {2, 0},
             {2, 0}, {0, 0}});
    BitWriter lit = none, copy = none;
    lit.Code(0, 1);
    lit.Code(2, 2);
    add("no distance code, literals only", lit);
    copy.Code(0, 1);
    copy.Code(3, 2);
    copy.Code(0, 1);
    copy.Code(2, 2);
    add("no distance code, a copy", copy);
  }
  {
    BitWriter w;  // a repeat before any length
    Dynamic(&w, true, 257, 1, cl, {{16, 0}});
    add("repeat first", w);
    BitWriter v;  // a run past the last length
    Dynamic(&v, true, 257, 1, cl,
            {{18, 127}, {18, 127}, {1, 0}});
    add("run past the end", v);
    BitWriter e;  // no end-of-block code
    Dynamic(&e, true, 257, 1, cl,
            {{18, 97 - 11}, {1, 0}, {18, 138 - 11}, {18, 21 - 11}, {1, 0}});
    add("no end of block", e);
    BitWriter o;  // literal/length code over-subscribed
    Dynamic(&o, true, 257, 1, cl,
            {{18, 97 - 11}, {1, 0}, {1, 0}, {18, 137 - 11}, {18, 20 - 11},
             {1, 0}, {1, 0}});
    add("over-subscribed", o);
    BitWriter i;  // literal/length code incomplete: two 2-bit codes
    Dynamic(&i, true, 257, 1, cl,
            {{18, 97 - 11}, {2, 0}, {18, 138 - 11}, {18, 20 - 11}, {2, 0},
             {1, 0}});
    add("incomplete", i);
  }
  {
    // Code-length codes: all zero (every length then reads as 0 from one
    // bit, so the block fails only once all are read), over-subscribed,
    // incomplete.
    BitWriter z;
    Dynamic(&z, true, 257, 1, std::vector<int>(19, 0), {});
    z.Put(0, 258);
    add("code-length code all zero", z);
    std::vector<int> over(19, 1);
    BitWriter o;
    Dynamic(&o, true, 257, 1, over, {});
    add("code-length code over-subscribed", o);
    std::vector<int> part(19, 0);
    part[1] = 1;
    BitWriter p;
    Dynamic(&p, true, 257, 1, part, {});
    add("code-length code incomplete", p);
  }

  int refused = 0;
  for (const auto& s : streams) {
    Outcome zlib = Zlib(s.second);
    if (zlib.refused) refused++;
    ExpectSame(Ours(s.second), zlib, s.first);
    for (size_t cut = 0; cut < s.second.size(); cut++) {
      Bytes prefix(s.second.begin(), s.second.begin() + cut);
      ExpectSame(Ours(prefix), Zlib(prefix),
                 s.first + ", first " + std::to_string(cut) + " bytes");
    }
  }
  // The table holds both kinds, so it shows the refusals as well as the
  // acceptances.
  EXPECT_GE(refused, 15);
  EXPECT_GE((int)streams.size() - refused, 5);
}

// Every one-bit change of a small stream with all three block kinds: the
// same verdict and output as zlib's.
TEST(Inflate, FlippedBitsAsZlib) {
  Bytes data = Mixed(3000, 11);
  z_stream z;
  memset(&z, 0, sizeof z);
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(8000);
  z.next_out = out.data();
  z.avail_out = (uInt)out.size();
  z.next_in = data.data();
  z.avail_in = 1000;
  ASSERT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);  // dynamic, then a stored block
  ASSERT_EQ(deflateParams(&z, 0, Z_DEFAULT_STRATEGY), Z_OK);
  z.avail_in = 500;
  ASSERT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
  ASSERT_EQ(deflateParams(&z, 9, Z_FIXED), Z_OK);
  z.avail_in = 1500;
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  ExpectSame(Ours(out), Zlib(out), "unchanged");
  ASSERT_TRUE(Ours(out).out == data);
  for (size_t bit = 0; bit < out.size() * 8; bit++) {
    Bytes b = out;
    b[bit / 8] ^= (uint8_t)(1 << (bit % 8));
    ExpectSame(Ours(b, 100), Zlib(b), "bit " + std::to_string(bit));
  }
}

}  // namespace
