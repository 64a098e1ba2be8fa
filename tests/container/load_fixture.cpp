/*
 * Builds containers in memory and loads them through a session. MakeContainer joins notice,
 * description and rest into one payload and passes the first two lengths in the options. LoadFile
 * writes the bytes to the scratch folder; LoadPath then runs LoadContainerWithFacts and copies the
 * code, facts, payload and cursor into a Loaded value.
 */
#include "container/load_fixture.h"

#include <gtest/gtest.h>

#include "container/payload_stream.h"

namespace {

void KeepNotice(void* ctx, const char* text) {
  Loaded* l = static_cast<Loaded*>(ctx);
  l->notice_calls++;
  l->notice = text;
}

void ShowDescription(void* ctx, const char* text) {
  Loaded* l = static_cast<Loaded*>(ctx);
  l->description_calls++;
  l->description = text;
}

}  // namespace

SessionBox::SessionBox(const Platform* os) : s_(new Session) {
  SessionInit(s_.get(), os);
}

SessionBox::~SessionBox() { SessionClose(s_.get()); }

std::string ReadWholePayload(Session* s) {
  uint32_t size = PayloadSize(s);
  std::string bytes(size, '\0');
  int32_t done = 0;
  // An empty payload makes no read, so done stays 0 and still matches size.
  EXPECT_TRUE(size == 0 || PayloadReadAt(s, 0, &bytes[0], (int32_t)size, &done));
  EXPECT_EQ(done, (int32_t)size);
  return bytes;
}

Loaded LoadPath(const std::string& path, const Platform* os,
                bool record_texts) {
  Loaded l;
  SessionBox s(os);
  StrSetZ(&s->own_path, path.c_str());
  s->own_path_set = true;
  if (record_texts) {
    // The hooks fill l only while this session is open; l is returned after the session closes.
    s->hooks.ctx = &l;
    s->hooks.keep_notice = KeepNotice;
    s->hooks.show_description = ShowDescription;
  }
  l.code = LoadContainerWithFacts(s.get(), &l.facts);
  l.payload_open = s->payload != 0;
  if (l.payload_open) {
    // The cursor is taken before the read-back, so it shows where loading left it.
    l.cursor = PayloadTell(s.get());
    l.payload = ReadWholePayload(s.get());
  }
  l.group_table_pos = s->group_table_pos;
  return l;
}

Loaded LoadFile(const ScratchDir& dir, const writer::Bytes& file,
                const Platform* os, bool record_texts,
                const std::string& name) {
  dir.Write(name, writer::ToString(file));
  // The path comes from the folder, so a test can load a name it never wrote.
  return LoadPath(dir.Path(name), os, record_texts);
}

writer::Bytes MakeContainer(const std::string& notice,
                            const std::string& description,
                            const std::string& rest, bool deflate,
                            const std::string& stub) {
  writer::ContainerOptions o;
  o.deflate = deflate;
  o.notice_length = (uint16_t)notice.size();
  o.description_length = (uint16_t)description.size();
  return writer::WritePatchFile(writer::ToBytes(stub),
                                writer::ToBytes(notice + description + rest),
                                o);
}
