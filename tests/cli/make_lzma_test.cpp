// The maker's choice of payload coder: LZMA where its window across entries
// makes the region smaller, deflate elsewhere; --classic-format keeps the
// original format alone. Every tool reads what either makes.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <utime.h>

#include <map>
#include <string>
#include <vector>

#include "cli/cmd_apply.h"
#include "cli/cmd_check.h"
#include "cli/cmd_info.h"
#include "cli/cmd_make.h"
#include "cli/cmd_verify.h"
#include "container/container.h"
#include "container/lzma_region.h"
#include "maker/encode/lzma_region.h"
#include "maker/encode/region_stream.h"
#include "maker/task_pool.h"
#include "maker/write/format/container_writer.h"
#include "platform/platform.h"
#include "support/cli_call.h"
#include "support/cli_make.h"
#include "support/scratch_dir.h"

namespace {

typedef std::map<std::string, std::string> Files;

// Files with fixed times, so that two makes of one tree see the same stamps.
void PutStamped(const ScratchDir& dir, const std::string& root,
                const Files& files) {
  for (const auto& f : files) {
    dir.Write(root + "/" + f.first, f.second);
    struct utimbuf t = {1500000000, 1500000000};
    utime(dir.Path(root + "/" + f.first).c_str(), &t);
  }
}

Files Get(const ScratchDir& dir, const std::string& root) {
  Files out;
  std::string prefix = root + "/";
  for (const auto& e : dir.Snapshot()) {
    if (e.first.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rel = e.first.substr(prefix.size());
    if (rel.empty() || rel.back() == '/') continue;
    if (rel.compare(0, 7, "BACKUP/") == 0) continue;
    out[rel] = e.second;
  }
  return out;
}

struct Pair {
  const char* what;
  Files old_files, new_files;
  bool lzma;  // the coder the maker should keep
};

// Four builds of one library, each with the same change and the same new
// chunk: the repeats lie further apart than deflate's 32 KiB. And a change
// of a few bytes, whose payload is too small for LZMA's larger head and
// start to pay off.
std::vector<Pair> Pairs() {
  std::vector<Pair> pairs;
  Pair builds{"one library in four builds", {}, {}, true};
  const std::string lib = Pseudo(50000, 1), chunk = Pseudo(40000, 2);
  std::string lib2 = lib;
  lib2.replace(1000, 300, Pseudo(300, 3));
  lib2.insert(30000, Pseudo(200, 4));
  for (const char* b : {"cjs", "esm", "umd", "min"}) {
    builds.old_files[std::string(b) + "/lib.js"] = lib;
    builds.new_files[std::string(b) + "/lib.js"] = lib2;
    builds.new_files[std::string(b) + "/chunk.js"] = chunk;
  }
  pairs.push_back(builds);
  pairs.push_back({"a small change",
                   {{"a.txt", "hello world"}, {"b.txt", "same"}},
                   {{"a.txt", "hello there"}, {"b.txt", "same"}},
                   false});
  return pairs;
}

struct Loaded {
  MsgCode code;
  ContainerFacts facts;
  std::string payload;
};

Loaded Load(const std::string& path) {
  Loaded l;
  std::unique_ptr<Session> s(new Session());
  SessionInit(s.get(), PlatformNative());
  StrSetZ(&s->own_path, path.c_str());
  l.code = LoadContainerWithFacts(s.get(), &l.facts);
  if (l.code == kOk) {
    uint32_t size = s->os->file_size(s->payload);
    l.payload.resize(size);
    int32_t got = 0;
    s->os->seek(s->payload, 0);
    if (size) s->os->read(s->payload, &l.payload[0], (int32_t)size, &got);
    l.payload.resize((size_t)got);
  }
  SessionClose(s.get());
  return l;
}

TEST(MakeLzma, KeptOnlyWhereSmaller) {
  for (const Pair& p : Pairs()) {
    SCOPED_TRACE(p.what);
    ScratchDir dir;
    PutStamped(dir, "v1", p.old_files);
    PutStamped(dir, "v2", p.new_files);
    auto make = [&](const std::string& out, std::vector<std::string> more) {
      std::vector<std::string> args = {"--old", dir.Path("v1"), "--new",
                                       dir.Path("v2"), "-o", dir.Path(out)};
      args.insert(args.end(), more.begin(), more.end());
      Outcome m = CallCli(MakeQuietly, args);
      EXPECT_EQ(m.status, 0) << m.err;
      return m;
    };
    Outcome def = make("p.bin", {"--jobs", "2"});
    Outcome classic = make("classic.bin", {"--classic-format", "--jobs", "1"});
    EXPECT_NE(def.out.find(p.lzma ? "(LZMA; deflate " : "(deflate; LZMA "),
              std::string::npos)
        << def.out;
    EXPECT_EQ(classic.out.find("LZMA"), std::string::npos) << classic.out;

    Loaded l = Load(dir.Path("p.bin")), c = Load(dir.Path("classic.bin"));
    ASSERT_EQ(l.code, kOk);
    ASSERT_EQ(c.code, kOk);
    // One payload, two coders.
    EXPECT_TRUE(l.payload == c.payload);
    EXPECT_EQ(c.facts.flags, kContainerFlagDeflated);
    EXPECT_EQ(l.facts.flags, p.lzma ? kContainerFlagLzma : kContainerFlagDeflated);
    if (p.lzma) {
      EXPECT_LT(l.facts.container_length, c.facts.container_length);
      EXPECT_EQ(l.facts.lzma_dictionary, maker::LzmaDictionaryFor(l.payload.size()));
    } else {
      // Where deflate wins the patch is the classic one, byte for byte.
      EXPECT_TRUE(dir.Read("p.bin") == dir.Read("classic.bin"));
    }

    // The classic patch is the payload through the deflate path alone.
    std::vector<uint8_t> region;
    {
      maker::TaskPool pool(1);
      maker::RegionStream rs(maker::RegionStream::kSplitBlocks, 2, &pool,
                             [&](const uint8_t* q, size_t n) {
                               region.insert(region.end(), q, q + n);
                             });
      rs.Add((const uint8_t*)c.payload.data(), c.payload.size());
      rs.Finish();
    }
    writer::ContainerOptions co;
    co.notice_length = c.facts.notice_length;
    co.description_length = c.facts.description_length;
    EXPECT_TRUE(writer::ToString(writer::WrapRegion(region, true, co)) ==
                dir.Read("classic.bin"));

    // Every tool reads it.
    Outcome info = CallCli(InfoMain, {dir.Path("p.bin")});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find(p.lzma ? ", LZMA into " : ", deflated into "),
              std::string::npos)
        << info.out;
    Outcome json = CallCli(InfoMain, {dir.Path("p.bin"), "--json"});
    EXPECT_NE(json.out.find(p.lzma ? "\"coder\": \"lzma\"" : "\"coder\": \"deflate\""),
              std::string::npos)
        << json.out;
    EXPECT_EQ(CallCli(VerifyMain, {dir.Path("p.bin")}).status, 0);
    PutStamped(dir, "app", p.old_files);
    Outcome check = CallCli(CheckMain, {dir.Path("p.bin"), dir.Path("app")});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    Outcome apply = CallCli(ApplyMain, {dir.Path("p.bin"), dir.Path("app"), "--yes"});
    EXPECT_EQ(apply.status, 0) << apply.out << apply.err;
    EXPECT_EQ(Get(dir, "app"), p.new_files);
  }
}

// The maker's LZMA regions go through the loader's decoder, which the maker
// also runs on every region it keeps; here liblzma's output for payloads
// of every shape, dictionary sizes from the smallest to the largest.
TEST(MakeLzma, LoaderDecodesLiblzmaRegions) {
  struct Case {
    const char* what;
    std::string payload;
  };
  std::string repeats;
  for (int k = 0; k < 40; k++) repeats += Pseudo(7000, 5) + std::to_string(k);
  const Case cases[] = {
      {"one byte", "x"},
      {"text", "the quick brown fox jumps over the lazy dog, twice: the quick brown fox"},
      {"random, 4 KiB dictionary", Pseudo(4000, 6)},
      {"random, 64 KiB dictionary", Pseudo(40000, 7)},
      {"repeats far apart", repeats},
      {"zeros over the largest dictionary", std::string((16u << 20) + 5000, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> region =
        maker::LzmaRegion((const uint8_t*)c.payload.data(), c.payload.size());
    ASSERT_GE(region.size(), kLzmaHeadSize);
    LzmaHead h;
    ASSERT_EQ(ReadLzmaHead(region.data(), &h), kOk);
    EXPECT_EQ(h.payload_length, c.payload.size());
    EXPECT_EQ(h.dictionary, maker::LzmaDictionaryFor(c.payload.size()));
    EXPECT_LE(h.dictionary, kLzmaDictionaryMax);
    struct Io {
      const std::vector<uint8_t>* in;
      size_t at;
      std::string out;
    } io = {&region, kLzmaHeadSize, ""};
    InflateIo fn = {
        &io,
        [](void* ctx, uint8_t* buf, int32_t cap) -> int32_t {
          Io* x = (Io*)ctx;
          size_t k = std::min((size_t)cap, x->in->size() - x->at);
          memcpy(buf, x->in->data() + x->at, k);
          x->at += k;
          return (int32_t)k;
        },
        [](void* ctx, const uint8_t* buf, int32_t n) -> MsgCode {
          ((Io*)ctx)->out.append((const char*)buf, (size_t)n);
          return kOk;
        }};
    LzmaResult r;
    ASSERT_EQ(LzmaDecode(&h, &fn, &r), kOk);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.used, region.size() - kLzmaHeadSize);
    EXPECT_TRUE(io.out == c.payload);
  }
  EXPECT_EQ(maker::LzmaDictionaryFor(0), 4096u);
  EXPECT_EQ(maker::LzmaDictionaryFor(4097), 8192u);
  EXPECT_EQ(maker::LzmaDictionaryFor(1u << 20), 1u << 20);
  EXPECT_EQ(maker::LzmaDictionaryFor(1ull << 33), 16u << 20);
}

}  // namespace
